// Running a test once per kernel table: the scalar one and every vector
// table this build has for its processor family, each test skipped, with a
// message, where this processor does not run the table.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "detector/kernels.h"

namespace facescan::test {

// The vector tables' names, narrowest first; the scalar table's too if asked.
inline std::vector<std::string> kernelTableNames(bool withScalar) {
    std::vector<std::string> names;
    if (withScalar) names.push_back(kScalarKernels.name);
    for (const char* name : vectorKernelNames()) names.push_back(name);
    return names;
}

inline std::string kernelTableParamName(const testing::TestParamInfo<std::string>& info) {
    return info.param;
}

// A test with a kernel table as its parameter: table() is that table, also
// the one in use during the test; the default one is chosen again after.
class KernelTableTest : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        table_ = kernelsNamed(GetParam());
        if (table_ == nullptr) GTEST_SKIP() << "no " << GetParam() << " kernels in this build or on this processor";
        useKernels(table_);
    }
    void TearDown() override { useKernels(nullptr); }
    const DetectorKernels& table() const { return *table_; }

private:
    const DetectorKernels* table_ = nullptr;
};

// Instantiates a KernelTableTest suite once per vector table ...
#define FACESCAN_VECTOR_TABLES(suite)                                                                           \
    INSTANTIATE_TEST_SUITE_P(Tables, suite, testing::ValuesIn(facescan::test::kernelTableNames(false)),      \
                             facescan::test::kernelTableParamName);                                            \
    GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(suite)
// ... or once per table, the scalar one first.
#define FACESCAN_ALL_KERNEL_TABLES(suite)                                                                       \
    INSTANTIATE_TEST_SUITE_P(Tables, suite, testing::ValuesIn(facescan::test::kernelTableNames(true)),       \
                             facescan::test::kernelTableParamName)

// The tables this build and processor run and the environment does not rule
// out, the scalar one first: FACESCAN_FORCE_SCALAR leaves only the scalar
// table and FACESCAN_KERNELS the scalar one and the one it names.
inline std::vector<const DetectorKernels*> kernelTablesToTest() {
    std::vector<const DetectorKernels*> tables{&kScalarKernels};
    if (std::getenv("FACESCAN_FORCE_SCALAR") != nullptr) return tables;
    const char* named = std::getenv("FACESCAN_KERNELS");
    for (const DetectorKernels* table : vectorKernelTables())
        if (named == nullptr || *named == '\0' || std::string(named) == table->name) tables.push_back(table);
    return tables;
}

// Runs check once with each of kernelTablesToTest() in use, naming the table
// in the failure trace.  The default table is chosen again afterwards.
inline void forEachKernelTable(const std::function<void()>& check) {
    for (const DetectorKernels* table : kernelTablesToTest()) {
        useKernels(table);
        SCOPED_TRACE(testing::Message() << table->name << " kernels");
        check();
    }
    useKernels(nullptr);
}

} // namespace facescan::test
