/*
 * Fits one stage of Gaussian units, either from a support vector machine or by gradient descent
 * from given weights, and evaluates it. The kernel route trains libsvm on a subset, keeps support
 * vectors as centres, then adjusts the output weights on all samples with those centres fixed. The
 * gradient route starts from finished stage weights and moves centres, output weights and bias
 * together. Both compute unit responses with kernelValues and loss gradients with logisticBatch.
 * Matrices are row-major, one sample or centre per row, and StageWeights receives them in that
 * layout.
 */
#include "tools/train/stage_fit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>

#include <libsvm/svm.h>

namespace facescan::tools {

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXf;

// fitKernelMachine hands libsvm the same number as a literal. The two must agree, because
// coefficients found by libsvm are later applied to responses computed here.
constexpr float kGamma = 0.005f;

// Adam state for one parameter block.
struct Adam {
    // Running averages of the gradient (m) and of its elementwise square (v), in the shape of the
    // parameter they serve.
    Matrix m, v;
    void init(Eigen::Index rows, Eigen::Index cols) {
        m = Matrix::Zero(rows, cols);
        v = Matrix::Zero(rows, cols);
    }
    // The step count t starts at 1; at 0 both corrections c1 and c2 would be zero and divide by
    // zero. The corrections undo the pull of the zero start: at t = 1, m is 0.1 g and c1 is 0.1,
    // so the ratio is g again, and each entry moves by about rate whatever the gradient's size.
    void step(Matrix& param, const Matrix& grad, float rate, int t) {
        constexpr float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
        m = b1 * m + (1 - b1) * grad;
        v = b2 * v + (1 - b2) * grad.cwiseProduct(grad);
        const float c1 = 1 - std::pow(b1, float(t));
        const float c2 = 1 - std::pow(b2, float(t));
        param.array() -= rate * (m.array() / c1) / ((v.array() / c2).sqrt() + eps);
    }
};

// Kernel values exp(-gamma |x_n - w_u|^2) for a block of rows.
Matrix kernelValues(const Matrix& xb, const Matrix& w) {
    const Vector xx = xb.rowwise().squaredNorm();
    const Vector ww = w.rowwise().squaredNorm();
    // Expands the squared distance as |x|^2 + |w|^2 - 2 x.w, so one matrix product does the work
    // instead of a difference for each sample and centre.
    Matrix d = -2.0f * (xb * w.transpose());
    d.colwise() += xx;
    d.rowwise() += ww.transpose();
    // Rounding can leave a distance slightly below zero for nearly equal rows, and the clamp keeps
    // the response from exceeding 1. A squared distance of 200 gives exp(-1), about 0.37.
    return (d.array().max(0.0f) * -kGamma).exp().matrix();
}

} // namespace

namespace {

// Output weights and bias for fixed centres: weighted ridge regression of
// the labels on the kernel values (and a constant), solved in closed form.
void refitOutputWeights(const SampleMatrix& x, const std::vector<int8_t>& label, const Matrix& w, Matrix& a, Matrix& b,
                        double positiveShare) {
    const int n = int(x.rows());
    const int units = int(w.rows());
    size_t positives = 0;
    for (int8_t l : label) positives += l > 0;
    // Scales the faces' total weight to positiveShare times that of the non-faces. With 1000
    // faces, 9000 others and a share of 1, each face weighs 9 and both classes total 9000. The
    // floor of 1 avoids dividing by zero when there are no faces.
    const double positiveWeight = positiveShare * double(n - positives) / std::max<size_t>(1, positives);
    std::fprintf(stderr, "    output weights of %d units on %d samples...\n", units, n);
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(units + 1, units + 1);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(units + 1);
    const int block = 8192;
    // Builds the normal equations block by block, so the full sample-by-unit matrix is never held.
    // Products are formed in float, but the sums over blocks are kept in double.
    for (int start = 0; start < n; start += block) {
        const int rows = std::min(block, n - start);
        Matrix features(rows, units + 1);
        features.leftCols(units) = kernelValues(x.middleRows(start, rows), w);
        // The constant column after the units makes the last unknown of the solve the bias.
        features.col(units).setOnes();
        Vector sw(rows), y(rows);
        for (int r = 0; r < rows; ++r) {
            const bool face = label[size_t(start + r)] > 0;
            sw(r) = float(face ? positiveWeight : 1.0);
            y(r) = face ? 1.0f : -1.0f;
        }
        // The sample weight multiplies only one of the two factors; weighting both would square
        // it.
        const Matrix weighted = features.array().colwise() * sw.array();
        gram += (weighted.transpose() * features).cast<double>();
        rhs += (weighted.transpose() * y).cast<double>();
    }
    // A small ridge, relative to the mean diagonal, keeps the solve stable
    // when centres are nearly alike.
    const double ridge = 1e-4 * gram.diagonal().head(units).mean();
    // The bias entry, the last on the diagonal, is left out, so the ridge shrinks the output
    // weights but not the offset.
    gram.diagonal().head(units).array() += ridge;
    const Eigen::VectorXd solution = gram.ldlt().solve(rhs);
    for (int u = 0; u < units; ++u) a(u, 0) = float(solution(u));
    b(0, 0) = float(solution(units));
}

// log(1 + exp(-margin)), without overflow for margins of either sign.
float logisticTerm(float margin) {
    // Each branch passes exp a non-positive argument. At a margin of -100 the direct form would
    // need exp(100), which overflows a float, while the second branch gives 100 plus almost
    // nothing.
    return margin > 0 ? std::log1p(std::exp(-margin)) : -margin + std::log1p(std::exp(margin));
}

// One mini-batch of the weighted logistic loss: its samples, their kernel
// values against the centres w, and d loss / d f for each sample divided by
// the batch's total weight.  The batch's weighted loss is added to lossSum.
struct LogisticBatch {
    // Kept because the centre gradient in fitGradientStage needs the gathered rows again;
    // refineOutputWeights uses only the other fields.
    Matrix samples;
    Matrix kernel;
    Vector gradient;
    float weight = 0.0f;
};

// Takes entries first to first + rows - 1 of order, which must lie within it. The gradient is
// divided by the batch weight but lossSum is not, so callers add up the batch weights and divide
// at the end of a pass.
LogisticBatch logisticBatch(const SampleMatrix& x, const std::vector<int8_t>& label, const std::vector<int>& order,
                            int first, int rows, const Matrix& w, const Matrix& a, float b, float positiveWeight,
                            double& lossSum) {
    LogisticBatch batch;
    batch.samples.resize(rows, x.cols());
    Vector y(rows), sw(rows);
    for (int r = 0; r < rows; ++r) {
        const int i = order[size_t(first + r)];
        batch.samples.row(r) = x.row(i);
        y(r) = label[size_t(i)] > 0 ? 1.0f : -1.0f;
        sw(r) = label[size_t(i)] > 0 ? positiveWeight : 1.0f;
    }
    batch.kernel = kernelValues(batch.samples, w);
    const Vector f = (batch.kernel * a).col(0).array() + b;
    batch.weight = sw.sum();
    batch.gradient.resize(rows);
    // At a margin of 0 the sigmoid is one half, so the gradient is -y sw / 2 over the batch
    // weight. For a large margin exp may become infinite, which correctly turns the gradient into
    // zero.
    for (int r = 0; r < rows; ++r) {
        const float margin = y(r) * f(r);
        lossSum += sw(r) * logisticTerm(margin);
        // d loss / d f = -y sigmoid(-margin)
        batch.gradient(r) = -y(r) * sw(r) / (1.0f + std::exp(margin)) / batch.weight;
    }
    return batch;
}

// A few passes of Adam on the weighted logistic loss over the output
// weights and bias only (convex for fixed centres), from the ridge solution.
void refineOutputWeights(const SampleMatrix& x, const std::vector<int8_t>& label, const Matrix& w, Matrix& a, Matrix& b,
                         double positiveShare, int epochs, uint64_t seed) {
    const int n = int(x.rows());
    size_t positives = 0;
    for (int8_t l : label) positives += l > 0;
    const float positiveWeight = float(positiveShare * double(n - positives) / std::max<size_t>(1, positives));
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::mt19937_64 rng(seed);
    Adam adamA, adamB;
    adamA.init(a.rows(), 1);
    adamB.init(1, 1);
    const int batch = 4096;
    // Batches per pass, rounded up, times passes: 10000 samples make 3 batches, so 2 passes take 6
    // steps. The cosine below needs this exact count to reach zero on the last step.
    const double steps = double((n + batch - 1) / batch) * epochs;
    // Steps relative to the size of the ridge weights.
    const float scale = std::max(1e-3f, a.cwiseAbs().mean());
    int t = 0;
    for (int epoch = 0; epoch < epochs; ++epoch) {
        std::shuffle(order.begin(), order.end(), rng);
        double lossSum = 0.0, weightSum = 0.0;
        for (int start = 0; start < n; start += batch) {
            const int rows = std::min(batch, n - start);
            const LogisticBatch mb = logisticBatch(x, label, order, start, rows, w, a, b(0, 0), positiveWeight, lossSum);
            weightSum += mb.weight;
            Matrix gb(1, 1);
            // The bias adds to every output with factor 1, so its gradient is the plain sum over
            // the batch.
            gb(0, 0) = mb.gradient.sum();
            ++t;
            // Falls from near 0.01 to 0 along half a cosine; halfway through the steps it is
            // 0.005.
            const float rate = float(0.01 * 0.5 * (1.0 + std::cos(M_PI * double(t) / steps)));
            adamA.step(a, mb.kernel.transpose() * mb.gradient, rate * scale, t);
            adamB.step(b, gb, rate, t);
        }
        std::fprintf(stderr, "    logistic pass %d/%d: loss %.4f\n", epoch + 1, epochs, lossSum / weightSum);
    }
}

} // namespace

namespace {

// Holds the machine in the form centres, weights and an added bias, with signs arranged so that
// positive outputs mean face.
struct KernelMachine {
    Matrix centres;
    Matrix weights;
    float bias = 0.0f;
    std::vector<bool> bounded; // coefficient at its box limit
};

// A C-SVM with the detector's kernel on the given rows.
KernelMachine fitKernelMachine(const SampleMatrix& x, const std::vector<int8_t>& label, const std::vector<int>& subset,
                               const KernelFitOptions& options) {
    const int dims = int(x.cols());
    // One dense row per sample plus an end marker. The model returned by svm_train points into
    // this array instead of owning its support vectors, so the array must outlive every read of
    // model->SV.
    std::vector<svm_node> nodes(subset.size() * size_t(dims + 1));
    std::vector<svm_node*> rows(subset.size());
    std::vector<double> targets(subset.size());
    for (size_t k = 0; k < subset.size(); ++k) {
        svm_node* row = nodes.data() + k * size_t(dims + 1);
        // libsvm numbers features from 1 and ends a row at index -1. Zeros are written too, so
        // that entry j of a support vector is column j when the centres are read back.
        for (int j = 0; j < dims; ++j) row[j] = {j + 1, double(x(subset[k], j))};
        row[dims] = {-1, 0.0};
        rows[k] = row;
        targets[k] = label[subset[k]] > 0 ? 1.0 : -1.0;
    }
    svm_problem problem{int(subset.size()), targets.data(), rows.data()};
    // libsvm multiplies C by the weight of the matching label. Both arrays live on the stack, so
    // the parameter must not go to svm_destroy_param, which would free them.
    int weightLabels[2] = {1, -1};
    double weights[2] = {options.positiveWeight, 1.0};
    svm_parameter parameter{};
    parameter.svm_type = C_SVC;
    parameter.kernel_type = RBF;
    parameter.gamma = 0.005; // the detector's kernel
    parameter.C = options.svmC;
    parameter.cache_size = 2000;
    parameter.eps = 1e-3;
    parameter.shrinking = 1;
    parameter.nr_weight = 2;
    parameter.weight_label = weightLabels;
    parameter.weight = weights;
    // Silences libsvm's progress output; the setting holds for the whole process.
    svm_set_print_string_function([](const char*) {});
    svm_model* model = svm_train(&problem, &parameter);
    // The decision value is positive for the first label libsvm saw.
    const float sign = model->label[0] == 1 ? 1.0f : -1.0f;
    KernelMachine machine;
    machine.centres.resize(model->l, dims);
    machine.weights.resize(model->l, 1);
    for (int v = 0; v < model->l; ++v) {
        for (int j = 0; j < dims; ++j) machine.centres(v, j) = float(model->SV[v][j].value);
        const double coefficient = model->sv_coef[0][v];
        machine.weights(v, 0) = sign * float(coefficient);
        machine.bounded.push_back(std::abs(coefficient) >= 0.999 * options.svmC);
    }
    // libsvm subtracts rho from the kernel sum, while the bias here is added, hence the minus. The
    // same sign flip as for the weights keeps the two consistent.
    machine.bias = -sign * float(model->rho[0]);
    svm_free_and_destroy_model(&model);
    return machine;
}

// Entry k of the result belongs to rows[k], not to row k of x. Rows are gathered in blocks to
// bound the size of the kernel matrix.
std::vector<float> machineOutputs(const KernelMachine& machine, const SampleMatrix& x, const std::vector<int>& rows) {
    std::vector<float> out(rows.size());
    const size_t block = 4096;
    for (size_t start = 0; start < rows.size(); start += block) {
        const size_t count = std::min(block, rows.size() - start);
        Matrix xb(Eigen::Index(count), x.cols());
        for (size_t r = 0; r < count; ++r) xb.row(Eigen::Index(r)) = x.row(rows[start + r]);
        const Vector f = kernelValues(xb, machine.centres) * machine.weights;
        for (size_t r = 0; r < count; ++r) out[start + r] = f(Eigen::Index(r)) + machine.bias;
    }
    return out;
}

} // namespace

StageWeights fitKernelStage(const SampleMatrix& x, const std::vector<int8_t>& label, const KernelFitOptions& options) {
    const int n = int(x.rows());
    const int dims = int(x.cols());
    std::vector<int> positives, negatives;
    for (int i = 0; i < n; ++i) (label[i] > 0 ? positives : negatives).push_back(i);
    // One generator serves all the shuffles in this function, so adding or reordering a draw
    // changes every later one for the same seed.
    std::mt19937_64 rng(options.seed);
    std::shuffle(positives.begin(), positives.end(), rng);
    std::shuffle(negatives.begin(), negatives.end(), rng);
    // The kernel machine's subset: up to a third faces, the rest non-faces.
    const size_t facesTaken = std::min(positives.size(), size_t(options.svmSamples / 3));
    // Places the faces cannot fill go to non-faces. Of 20000 samples, at most 6666 are faces and
    // 13334 others; with only 1000 faces, up to 19000 others are taken.
    const size_t othersTaken = std::min(negatives.size(), size_t(options.svmSamples) - facesTaken);
    std::vector<int> subset(positives.begin(), positives.begin() + long(facesTaken));
    subset.insert(subset.end(), negatives.begin(), negatives.begin() + long(othersTaken));
    std::fprintf(stderr, "    kernel machine on %zu faces and %zu others...\n", facesTaken, othersTaken);
    KernelMachine machine = fitKernelMachine(x, label, subset, options);
    // When every non-face is already in the subset there is nothing harder to find, so the second
    // fit is skipped.
    if (options.hardNegatives && othersTaken < negatives.size()) {
        // Bootstrapping: two thirds of the non-faces become those the first
        // machine scores highest, the rest stay a random sample.
        const std::vector<float> scores = machineOutputs(machine, x, negatives);
        // Holds positions in negatives, which are also positions in scores; they become rows of x
        // only through negatives[...].
        std::vector<size_t> byScore(negatives.size());
        std::iota(byScore.begin(), byScore.end(), 0);
        const size_t hard = othersTaken * 2 / 3;
        std::partial_sort(byScore.begin(), byScore.begin() + long(hard), byScore.end(),
                          [&](size_t p, size_t q) { return scores[p] > scores[q]; });
        std::vector<bool> taken(negatives.size(), false);
        // Keeps the faces, which were placed first, and drops the first round's non-faces.
        subset.resize(facesTaken);
        for (size_t k = 0; k < hard; ++k) {
            taken[byScore[k]] = true;
            subset.push_back(negatives[byScore[k]]);
        }
        // The list was shuffled, so walking it from the front and skipping the taken ones gives a
        // random remainder. With 13334 places, 8889 are hard ones and 4445 come from here.
        for (size_t k = 0; k < negatives.size() && subset.size() < facesTaken + othersTaken; ++k) {
            if (!taken[k]) subset.push_back(negatives[k]);
        }
        std::fprintf(stderr, "    again with the %zu hardest non-faces...\n", hard);
        machine = fitKernelMachine(x, label, subset, options);
    }
    // Support vectors inside the margin first: they shape the boundary; the
    // bounded ones follow in random order.
    const int vectors = int(machine.centres.rows());
    std::vector<int> byWeight(static_cast<size_t>(vectors));
    std::iota(byWeight.begin(), byWeight.end(), 0);
    std::shuffle(byWeight.begin(), byWeight.end(), rng);
    // The partition keeps the shuffled order inside both groups, so any cut at the unit limit is a
    // random choice within the group it falls in. With 400 vectors, 60 of them not flagged, and
    // 100 units, all 60 stay and 40 flagged ones join them.
    std::stable_partition(byWeight.begin(), byWeight.end(), [&](int v) { return !machine.bounded[size_t(v)]; });
    const int units = std::min(vectors, options.units);
    Matrix w(units, dims);
    Matrix a(units, 1);
    for (int u = 0; u < units; ++u) {
        w.row(u) = machine.centres.row(byWeight[size_t(u)]);
        a(u, 0) = machine.weights(byWeight[size_t(u)], 0);
    }
    Matrix b(1, 1);
    b(0, 0) = machine.bias;
    std::fprintf(stderr, "    %d support vectors, %d kept as units\n", vectors, units);
    // Dropping vectors removes terms from the machine's sum, so its coefficients and bias no
    // longer fit and must be solved again. If all are kept and no refit is asked for, the
    // machine's own values stay and are where any logistic passes start.
    if (units < vectors || options.refitAlways) refitOutputWeights(x, label, w, a, b, options.positiveWeight / 2);
    if (options.logisticEpochs > 0) {
        refineOutputWeights(x, label, w, a, b, options.positiveWeight / 2, options.logisticEpochs, options.seed);
    }

    StageWeights stage;
    stage.nhidden = units;
    // Copies row by row, so unit u occupies dims consecutive values from u * dims, the layout
    // fitGradientStage and stageOutputs map back.
    stage.centres.assign(w.data(), w.data() + w.size());
    stage.hiddenWeights.assign(a.data(), a.data() + a.size());
    stage.bias = b(0, 0);
    return stage;
}

namespace {

// Weighted logistic loss of the stage on every sample: the mean, with the
// sample weights, of log(1 + exp(-y f)).
double logisticLoss(const SampleMatrix& x, const std::vector<int8_t>& label, const Matrix& w, const Matrix& a, float b,
                    float positiveWeight) {
    // The parameters stay fixed over the whole sweep, so this loss is comparable between calls,
    // unlike the pass averages printed during descent.
    double lossSum = 0.0, weightSum = 0.0;
    const Eigen::Index block = 8192;
    for (Eigen::Index start = 0; start < x.rows(); start += block) {
        const Eigen::Index rows = std::min(block, x.rows() - start);
        const Vector f = (kernelValues(x.middleRows(start, rows), w) * a).col(0).array() + b;
        for (Eigen::Index r = 0; r < rows; ++r) {
            const bool face = label[size_t(start + r)] > 0;
            const float margin = face ? f(r) : -f(r);
            const double sw = face ? positiveWeight : 1.0;
            lossSum += sw * logisticTerm(margin);
            weightSum += sw;
        }
    }
    return weightSum > 0 ? lossSum / weightSum : 0.0;
}

} // namespace

StageWeights fitGradientStage(const SampleMatrix& x, const std::vector<int8_t>& label, const StageWeights& start,
                              const GradientFitOptions& options) {
    const int n = int(x.rows());
    const int dims = int(x.cols());
    const int units = start.nhidden;
    // With no units, samples or epochs the starting stage is returned unchanged, which also keeps
    // the scale and limit computations below from seeing empty matrices.
    if (units <= 0 || n == 0 || options.epochs <= 0) return start;
    // The start must hold units * dims centre values, with dims taken from x. The mapped data is
    // copied, so start itself is not modified.
    Matrix w = Eigen::Map<const Matrix>(start.centres.data(), units, dims);
    Matrix a = Eigen::Map<const Matrix>(start.hiddenWeights.data(), units, 1);
    Matrix b(1, 1);
    b(0, 0) = float(start.bias);

    size_t positives = 0;
    for (int8_t l : label) positives += l > 0;
    const float positiveWeight =
        float(options.positiveWeight / 2 * double(size_t(n) - positives) / std::max<size_t>(1, positives));
    // Step sizes follow the starting parameters' scale; centres are kept
    // within the starting range so that quantisation stays as fine.
    const float centreScale = std::max(1e-6f, std::sqrt(w.squaredNorm() / float(w.size())));
    const float outputScale = std::max(1e-3f, a.cwiseAbs().mean());
    const float centreLimit = w.cwiseAbs().maxCoeff();
    const auto clock = std::chrono::steady_clock::now();
    std::fprintf(stderr, "    gradient descent on %d units, %d samples, %d epochs: loss %.5f at the start\n", units, n,
                 options.epochs, logisticLoss(x, label, w, a, b(0, 0), positiveWeight));

    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::mt19937_64 rng(options.seed);
    Adam adamW, adamA, adamB;
    adamW.init(w.rows(), w.cols());
    adamA.init(a.rows(), 1);
    adamB.init(1, 1);
    const int batch = std::max(1, options.batch);
    const double totalSteps = double((n + batch - 1) / batch) * options.epochs;
    int t = 0;
    for (int epoch = 0; epoch < options.epochs; ++epoch) {
        std::shuffle(order.begin(), order.end(), rng);
        // Each batch adds its loss before its own update, so the pass figure averages over weights
        // that are still changing.
        double lossSum = 0.0, weightSum = 0.0;
        for (int first = 0; first < n; first += batch) {
            const int rows = std::min(batch, n - first);
            const LogisticBatch mb = logisticBatch(x, label, order, first, rows, w, a, b(0, 0), positiveWeight, lossSum);
            weightSum += mb.weight;
            const Matrix ga = mb.kernel.transpose() * mb.gradient;
            Matrix gb(1, 1);
            gb(0, 0) = mb.gradient.sum();
            // d f / d w_u = a_u e_u 2 gamma (x - w_u)
            const Matrix m = mb.kernel.array().colwise() * mb.gradient.array();
            // Summed over the batch, the gradient for centre u is 2 gamma a_u (sum of m x - w_u
            // times the sum of m). Splitting it this way needs one product and one column sum
            // instead of a difference vector for every sample and unit.
            Matrix gw = m.transpose() * mb.samples;
            const Vector mSum = m.colwise().sum().transpose();
            gw -= (w.array().colwise() * mSum.array()).matrix();
            gw = (gw.array().colwise() * (a.col(0).array() * (2.0f * kGamma))).matrix();
            ++t;
            const float rate = float(options.learningRate * 0.5 * (1.0 + std::cos(M_PI * double(t) / totalSteps)));
            // All three gradients are computed before any parameter moves. Updating w or a earlier
            // would mix old and new values, since gw depends on both.
            adamW.step(w, gw, rate * centreScale, t);
            adamA.step(a, ga, rate * outputScale, t);
            adamB.step(b, gb, rate * outputScale, t);
            // Clamping after each step means the next batch and the returned stage both see
            // centres within the limit.
            w = w.cwiseMax(-centreLimit).cwiseMin(centreLimit);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock).count();
        std::fprintf(stderr, "    epoch %d/%d: loss %.5f over the pass, %.0f s so far\n", epoch + 1, options.epochs,
                     lossSum / weightSum, seconds);
    }
    std::fprintf(stderr, "    loss %.5f at the end\n", logisticLoss(x, label, w, a, b(0, 0), positiveWeight));

    StageWeights stage;
    stage.nhidden = units;
    stage.centres.assign(w.data(), w.data() + w.size());
    stage.hiddenWeights.assign(a.data(), a.data() + a.size());
    stage.bias = b(0, 0);
    return stage;
}

// The columns of x must match the width the stage was fitted with, since the centres are mapped
// using x.cols(). The bias is added in float, and outputs follow the row order of x.
std::vector<float> stageOutputs(const StageWeights& stage, const SampleMatrix& x) {
    const Eigen::Map<const Matrix> w(stage.centres.data(), stage.nhidden, x.cols());
    const Eigen::Map<const Vector> a(stage.hiddenWeights.data(), stage.nhidden);
    std::vector<float> out(size_t(x.rows()));
    const Eigen::Index block = 8192;
    for (Eigen::Index start = 0; start < x.rows(); start += block) {
        const Eigen::Index rows = std::min(block, x.rows() - start);
        const Vector f = kernelValues(x.middleRows(start, rows), w) * a;
        for (Eigen::Index r = 0; r < rows; ++r) out[size_t(start + r)] = f(r) + float(stage.bias);
    }
    return out;
}

} // namespace facescan::tools
