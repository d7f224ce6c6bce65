/*
 * Fits one network stage whose output for a sample x is the sum over units of a_u exp(-0.005 |x -
 * w_u|^2), plus a bias b. The fit starts from a given stage, or from centres drawn from the
 * samples with output weights solved by least squares, and goes on with Adam on shuffled batches.
 * The start and each epoch are judged: with a monitor, the parameters that let the fewest held-out
 * non-faces pass are returned, otherwise the latest. Solving, descent and judging share one kernel
 * routine, so they agree on what the stage computes.
 */
#include "tools/train/network_fit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>

namespace facescan::tools {

namespace {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Vector = Eigen::VectorXf;

// The gradient below uses the same constant. At a squared distance of 200 the kernel value is
// exp(-1), about 0.37.
constexpr float kGamma = 0.005f; // the detector's kernel exp(-0.005 |x - w|^2)

// The kernel values of rows xb against the centres w (ww their squared
// norms), written into e.
void kernelBlock(const Matrix& xb, const Matrix& w, const Vector& ww, Matrix& e) {
    // The squared distance is expanded to |x|^2 + |w|^2 - 2 x.w, so one matrix product does most
    // of the work. Until the loop below replaces them, the entries of e are these dot products.
    e.noalias() = xb * w.transpose();
    const Eigen::Index rows = xb.rows();
    const Eigen::Index units = w.rows();
#pragma omp parallel for schedule(static)
    // Each thread writes to its own rows of e only, so no locking is needed.
    for (Eigen::Index r = 0; r < rows; ++r) {
        const float xx = xb.row(r).squaredNorm();
        float* er = e.row(r).data();
        for (Eigen::Index u = 0; u < units; ++u) {
            // For a sample that equals a centre, rounding can make the difference slightly
            // negative; the clamp keeps the kernel value at 1 or below.
            const float d = std::max(0.0f, xx + ww(u) - 2.0f * er[u]);
            er[u] = std::exp(-kGamma * d);
        }
    }
}

// A stage while it is being fitted: row u of w and entry u of a belong to the same unit and must
// stay in step.
struct Parameters {
    Matrix w; // units x 361
    Vector a; // units
    float b = 0.0f;
};

std::vector<float> outputsOf(const Parameters& p, const SampleMatrix& x) {
    std::vector<float> out(size_t(x.rows()));
    const Vector ww = p.w.rowwise().squaredNorm();
    // Working in blocks bounds the memory for kernel values to 8192 rows: 20000 samples are taken
    // as 8192, 8192 and 3616.
    const Eigen::Index block = 8192;
    Matrix e;
    for (Eigen::Index start = 0; start < x.rows(); start += block) {
        const Eigen::Index rows = std::min(block, x.rows() - start);
        const Matrix xb = x.middleRows(start, rows);
        e.resize(rows, p.w.rows());
        kernelBlock(xb, p.w, ww, e);
        const Vector f = e * p.a;
        for (Eigen::Index r = 0; r < rows; ++r) out[size_t(start + r)] = f(r) + p.b;
    }
    return out;
}

// Least-squares output weights and bias for fixed centres: the labels
// regressed on the kernel values with the sample weights and a ridge.
void solveOutputWeights(const SampleMatrix& x, const std::vector<int8_t>& label, const std::vector<float>& sw,
                        Parameters& p) {
    const Eigen::Index units = p.w.rows();
    const Vector ww = p.w.rowwise().squaredNorm();
    // The bias is solved along with the weights, as the weight of an extra feature that is 1 for
    // each sample; hence units + 1. Sums are kept in double because many blocks are added up.
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(units + 1, units + 1);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(units + 1);
    const Eigen::Index block = 8192;
    Matrix e;
    for (Eigen::Index start = 0; start < x.rows(); start += block) {
        const Eigen::Index rows = std::min(block, x.rows() - start);
        const Matrix xb = x.middleRows(start, rows);
        e.resize(rows, units);
        kernelBlock(xb, p.w, ww, e);
        Matrix features(rows, units + 1);
        features.leftCols(units) = e;
        features.col(units).setOnes();
        Vector s(rows), y(rows);
        for (Eigen::Index r = 0; r < rows; ++r) {
            s(r) = sw[size_t(start + r)];
            y(r) = label[size_t(start + r)] > 0 ? 1.0f : -1.0f;
        }
        const Matrix weighted = features.array().colwise() * s.array();
        gram += (weighted.transpose() * features).cast<double>();
        rhs += (weighted.transpose() * y).cast<double>();
    }
    // The ridge follows the mean of the diagonal, so its strength does not depend on the number of
    // samples or the scale of their weights. It keeps the system solvable when two centres are
    // nearly the same. The bias entry is left out, so the bias is not pulled towards 0.
    const double ridge = 1e-3 * gram.diagonal().head(units).mean();
    gram.diagonal().head(units).array() += ridge;
    const Eigen::VectorXd solution = gram.ldlt().solve(rhs);
    p.a = solution.head(units).cast<float>();
    p.b = float(solution(units));
}

// Centres drawn from the samples, half faces and half not, their values
// clipped to the limit.
Parameters initialParameters(const SampleMatrix& x, const std::vector<int8_t>& label, const std::vector<float>& sw,
                             const NetworkFitOptions& options) {
    std::vector<Eigen::Index> faces, others;
    for (Eigen::Index i = 0; i < x.rows(); ++i) (label[size_t(i)] > 0 ? faces : others).push_back(i);
    std::mt19937_64 rng(options.seed);
    std::shuffle(faces.begin(), faces.end(), rng);
    std::shuffle(others.begin(), others.end(), rng);
    Parameters p;
    p.w.resize(options.units, x.cols());
    // Units alternate between the shuffled pools: 0 and 1 take the first face and the first
    // non-face, 2 and 3 the second of each. If one pool is empty the other serves all units, and
    // the modulo reuses samples when there are more units than the pool can fill.
    for (int u = 0; u < options.units; ++u) {
        const bool face = (u % 2 == 0 && !faces.empty()) || others.empty();
        const std::vector<Eigen::Index>& pool = face ? faces : others;
        p.w.row(u) = x.row(pool[size_t(u / 2) % pool.size()]);
    }
    const float limit = float(options.centreLimit);
    // Clipping comes before the solve, because the output weights must suit the centres that are
    // really used.
    p.w = p.w.cwiseMax(-limit).cwiseMin(limit);
    solveOutputWeights(x, label, sw, p);
    return p;
}

// Running means of the gradient and of its square for one block of parameters. Each block needs
// its own object, of the block's shape, kept for the whole descent.
struct Adam {
    Matrix m, v;
    explicit Adam(Eigen::Index rows = 0, Eigen::Index cols = 0) : m(Matrix::Zero(rows, cols)), v(Matrix::Zero(rows, cols)) {}
    // The means start at 0, so they are divided by what they have gathered so far: at t = 1, m is
    // 0.1 times the gradient and c1 is 0.1, which gives the gradient back. The step is then about
    // rate in each entry, whatever the gradient's size. t must start at 1, as 0 would divide by
    // zero.
    template <typename P, typename G>
    void step(P& param, const G& grad, float rate, int t) {
        constexpr float b1 = 0.9f, b2 = 0.999f, eps = 1e-8f;
        m = b1 * m + (1 - b1) * grad;
        v = b2 * v + (1 - b2) * grad.cwiseProduct(grad);
        const float c1 = 1 - std::pow(b1, float(t));
        const float c2 = 1 - std::pow(b2, float(t));
        param.array() -= rate * (m.array() / c1) / ((v.array() / c2).sqrt() + eps);
    }
};

// Both branches equal log(1 + exp(-margin)), each with an exponent that is not positive. At a
// margin of -100 the plain form would overflow a float, while the second branch gives 100.
float logisticTerm(float margin) {
    return margin > 0 ? std::log1p(std::exp(-margin)) : -margin + std::log1p(std::exp(margin));
}

// Sample weights with the faces carrying positiveShare of the total.
std::vector<float> classWeights(const std::vector<int8_t>& label, const std::vector<float>& weight, double positiveShare) {
    double faces = 0, others = 0;
    for (size_t i = 0; i < label.size(); ++i) (label[i] > 0 ? faces : others) += weight[i];
    std::vector<float> out(label.size());
    const double n = double(label.size());
    for (size_t i = 0; i < label.size(); ++i) {
        // The weights keep a mean of 1 while the classes get their shares. With 2 faces, 8 others,
        // unit weights and a share of 0.5, a face gets 0.5 / 2 * 10 = 2.5 and another sample 0.5 /
        // 8 * 10 = 0.625, 10 in all. The floor avoids dividing by zero when a class has no weight.
        const double share = label[i] > 0 ? positiveShare / std::max(faces, 1e-12) : (1 - positiveShare) / std::max(others, 1e-12);
        out[i] = float(weight[i] * share * n);
    }
    return out;
}

} // namespace

// Expects one output for each entry of monitor.face. A negative entry marks a non-face; windows
// sharing any other value are the same face, which counts once, with its highest output, since one
// passing window is enough to find it.
MonitorFigures monitorFigures(const std::vector<float>& outputs, const FitMonitor& monitor) {
    std::map<int64_t, float> best;
    std::vector<float> negatives;
    for (size_t i = 0; i < outputs.size(); ++i) {
        // NaN has no place in an ordering and would upset the sorts below, so it counts as a very
        // low output, that is, as rejected.
        const float o = std::isnan(outputs[i]) ? -1e30f : outputs[i];
        if (monitor.face[i] < 0) {
            negatives.push_back(o);
            continue;
        }
        auto [it, added] = best.try_emplace(monitor.face[i], o);
        if (!added) it->second = std::max(it->second, o);
    }
    MonitorFigures figures;
    if (best.empty()) return figures;
    std::vector<float> faces;
    for (auto& [face, o] : best) faces.push_back(o);
    std::sort(faces.begin(), faces.end());
    std::sort(negatives.begin(), negatives.end());
    // A single quantile rests on a handful of faces and jumps from epoch to
    // epoch; the mean over five around it is steadier.
    auto thresholdAt = [&](double pass) {
        // faces is in ascending order, so the index is the number of faces that may be lost: with
        // 40 faces and a pass of 0.75 it is 10, and the 30 from there on reach the threshold. The
        // min keeps the index valid for a pass of 0.
        const size_t lost = size_t(std::floor((1.0 - pass) * double(faces.size())));
        return faces[std::min(lost, faces.size() - 1)];
    };
    auto negativePassAt = [&](float threshold) {
        // lower_bound stops at the first output not below the threshold, so a non-face exactly on
        // it counts as passing, just as the face that set it does.
        const size_t below = size_t(std::lower_bound(negatives.begin(), negatives.end(), threshold) - negatives.begin());
        return negatives.empty() ? 0.0 : double(negatives.size() - below) / double(negatives.size());
    };
    figures.threshold = thresholdAt(monitor.facePass);
    // The five pass rates reach half of the lost share to either side: for 0.98 they are 0.97,
    // 0.975, 0.98, 0.985 and 0.99. Only negativePass is averaged; the threshold stays that of the
    // requested rate.
    const double spread = (1.0 - monitor.facePass) / 4.0;
    double sum = 0.0;
    for (int k = -2; k <= 2; ++k) sum += negativePassAt(thresholdAt(std::min(1.0, monitor.facePass + k * spread)));
    figures.negativePass = sum / 5.0;
    return figures;
}

namespace {

StageWeights stageOf(const Parameters& p) {
    StageWeights stage;
    stage.nhidden = int(p.w.rows());
    // This copy relies on Matrix being row-major: the centres must lie one whole unit after
    // another.
    stage.centres.assign(p.w.data(), p.w.data() + p.w.size());
    stage.hiddenWeights.assign(p.a.data(), p.a.data() + p.a.size());
    stage.bias = p.b;
    return stage;
}

} // namespace

// A given start is used as it is: its size replaces options.units, and its output weights are not
// solved again. Its centres must hold nhidden times the columns of x.
StageWeights fitNetworkStage(const SampleMatrix& x, const std::vector<int8_t>& label, const std::vector<float>& weight,
                             const StageWeights* start, const NetworkFitOptions& options, const FitMonitor* monitor) {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    const Eigen::Index n = x.rows();
    const Eigen::Index dims = x.cols();
    const std::vector<float> sw = classWeights(label, weight, options.positiveShare);
    Parameters p;
    if (start != nullptr && start->nhidden > 0) {
        p.w = Eigen::Map<const Matrix>(start->centres.data(), start->nhidden, dims);
        p.a = Eigen::Map<const Vector>(start->hiddenWeights.data(), start->nhidden);
        p.b = float(start->bias);
    } else {
        p = initialParameters(x, label, sw, options);
    }
    const Eigen::Index units = p.w.rows();
    const float limit = float(options.centreLimit);
    // An Adam step is about as large as its rate, so the rates are scaled to the typical size of
    // what they move: centres with a root mean square of 0.25 and a learning rate of 0.01 first
    // move by about 0.0025. The floors keep values near 0 able to move. Both scales are fixed at
    // the start.
    const float centreScale = std::max(1e-3f, std::sqrt(p.w.squaredNorm() / float(std::max<Eigen::Index>(1, p.w.size()))));
    const float outputScale = std::max(1e-3f, p.a.cwiseAbs().mean());

    Parameters best = p;
    // Above any share, which is at most 1, so the first judgement sets the mark.
    double bestPass = 2.0;
    // Reads p as it stands, so it must run between steps. The callback gets the current
    // parameters, not the best ones. Without a monitor there is nothing to compare, and the latest
    // parameters become the result.
    auto judge = [&](int epoch, double loss) {
        if (options.onEpoch) options.onEpoch(epoch, stageOf(p));
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        if (monitor == nullptr) {
            std::printf("    %s epoch %d/%d: loss %.5f, %.0f s\n", options.label.c_str(), epoch, options.epochs, loss, seconds);
            best = p;
            return;
        }
        const MonitorFigures m = monitorFigures(outputsOf(p, monitor->x), *monitor);
        // On a tie the later epoch wins, as it has seen more training.
        const bool better = m.negativePass <= bestPass;
        if (better) {
            bestPass = m.negativePass;
            best = p;
        }
        std::printf("    %s %s: loss %.5f, held out: %.3f%% of non-faces pass at about %.1f%% of faces%s, %.0f s\n",
                    options.label.c_str(),
                    epoch == 0 ? "start" : ("epoch " + std::to_string(epoch) + "/" + std::to_string(options.epochs)).c_str(),
                    loss, 100 * m.negativePass, 100 * monitor->facePass, better ? " (best)" : "", seconds);
        std::fflush(stdout);
    };
    if (options.epochs <= 0 || n == 0 || units == 0) {
        judge(0, 0.0);
    } else {
        // Judging the start first means that a descent which only makes things worse on the
        // held-out samples returns the start. No loss has been computed yet, hence the 0.
        judge(0, 0.0);
        std::vector<Eigen::Index> order(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        std::mt19937_64 rng(options.seed + 17);
        Adam adamW(units, dims), adamA(units, 1), adamB(1, 1);
        const Eigen::Index batch = std::max(1, options.batch);
        // The division rounds up to count the short last batch: 1000 samples in batches of 256
        // make 4 steps per epoch. The total must match the steps really taken, since the learning
        // rate reaches 0 at the last one.
        const double totalSteps = double((n + batch - 1) / batch) * options.epochs;
        Matrix xb, e, m, gw;
        Vector g, f;
        int t = 0;
        for (int epoch = 1; epoch <= options.epochs; ++epoch) {
            std::shuffle(order.begin(), order.end(), rng);
            double lossSum = 0.0, weightSum = 0.0;
            for (Eigen::Index first = 0; first < n; first += batch) {
                const Eigen::Index rows = std::min(batch, n - first);
                xb.resize(rows, dims);
#pragma omp parallel for schedule(static)
                for (Eigen::Index r = 0; r < rows; ++r) xb.row(r) = x.row(order[size_t(first + r)]);
                // The centres moved in the previous step, so their squared norms have to be
                // computed again for each batch.
                const Vector ww = p.w.rowwise().squaredNorm();
                e.resize(rows, units);
                kernelBlock(xb, p.w, ww, e);
                f = e * p.a;
                g.resize(rows);
                double batchWeight = 0.0;
                // Summed before the gradient loop, which divides by it. The gradient is thus that
                // of a weighted mean, and a short last batch gets the same scale as a full one.
                for (Eigen::Index r = 0; r < rows; ++r) batchWeight += sw[size_t(order[size_t(first + r)])];
                for (Eigen::Index r = 0; r < rows; ++r) {
                    const size_t i = size_t(order[size_t(first + r)]);
                    const float y = label[i] > 0 ? 1.0f : -1.0f;
                    const float margin = y * (f(r) + p.b);
                    if (options.squaredLoss) {
                        const double error = double(f(r) + p.b) - y;
                        lossSum += double(sw[i]) * error * error;
                        g(r) = float(2.0 * sw[i] * error / batchWeight);
                    } else {
                        lossSum += double(sw[i]) * logisticTerm(margin);
                        // The derivative of the logistic loss: half the sample's weight at a
                        // margin of 0, fading to nothing for samples well on the right side. The
                        // exponential is taken in double, and even if it overflowed to infinity
                        // the quotient would be 0.
                        g(r) = float(-y * sw[i] / (1.0 + std::exp(double(margin))) / batchWeight);
                    }
                }
                weightSum += batchWeight;
                // The decay pulls the output weights towards 0 but not the bias, and it is not
                // part of the reported loss.
                const Vector ga = e.transpose() * g + float(options.outputDecay) * p.a;
                Matrix gb(1, 1);
                gb(0, 0) = g.sum();
                // d f / d w_u = 2 gamma a_u e_u (x - w_u)
                m = e.array().colwise() * g.array();
                // The sum of g e_u (x - w_u) over the batch is split in two: this product gives
                // the part with x, and the column sums times w_u are taken off below. That avoids
                // forming a difference for each pair of sample and centre.
                gw.noalias() = m.transpose() * xb;
                const Vector mSum = m.colwise().sum().transpose();
                gw -= (p.w.array().colwise() * mSum.array()).matrix();
                gw = (gw.array().colwise() * (p.a.array() * (2.0f * kGamma))).matrix();
                ++t;
                // The rate falls along a half cosine: near the full learning rate at first, half
                // of it midway and 0 at the last step. All gradients were computed above, before
                // any parameter changes, so the three steps start from the same point.
                const float rate = float(options.learningRate * 0.5 * (1.0 + std::cos(M_PI * double(t) / totalSteps)));
                adamW.step(p.w, gw, rate * centreScale, t);
                // The Adam state is a row-major matrix, so the weights and the bias go through
                // matrix copies and are written back after the step.
                Matrix aMatrix = p.a;
                adamA.step(aMatrix, Matrix(ga), rate * outputScale, t);
                p.a = aMatrix.col(0);
                Matrix bMatrix(1, 1);
                bMatrix(0, 0) = p.b;
                adamB.step(bMatrix, gb, rate * outputScale, t);
                p.b = bMatrix(0, 0);
                // A step can carry a centre value past the limit, so clipping follows each one,
                // and the parameters judged after an epoch are within it.
                p.w = p.w.cwiseMax(-limit).cwiseMin(limit);
            }
            // The loss is gathered while the parameters change from batch to batch, so it is an
            // average over the epoch and not the loss of the parameters being judged.
            judge(epoch, lossSum / std::max(weightSum, 1e-12));
        }
    }
    return stageOf(best);
}

} // namespace facescan::tools
