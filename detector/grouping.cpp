#include "detector/grouping.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "detector/worker_pool.h"

namespace facescan {

namespace {

// Records the link on both nodes, so that labelLevel can reach the whole group from whichever
// member comes first.
void link(GroupNode* nodes, int32_t a, int32_t b) {
    GroupNode& first = nodes[a];
    GroupNode& second = nodes[b];
    // Eight slots always suffice for distinct centres; the guard only keeps
    // repeated centres from overrunning them.
    if (first.neighbourCount < 8 && second.neighbourCount < 8) {
        first.neighbours[first.neighbourCount++] = b;
        second.neighbours[second.neighbourCount++] = a;
    }
}

// Compares columns only: callers pass nodes of the same row or of adjacent rows, so the row
// distance is already at most 1.
bool touching(const GroupNode& a, const GroupNode& b) {
    return std::abs(a.x - b.x) <= 1;
}

// Nodes of row y of the level are nodes[base + rowFirst[y]] onward.
void linkWithinRows(GroupNode* nodes, int32_t base, const int32_t* rowCount, const int32_t* rowFirst,
                    int32_t frameHeight) {
    for (int32_t y = 0; y < frameHeight; ++y) {
        // Nodes of a row lie in column order, so only consecutive ones need comparing.
        for (int32_t i = 1; i < rowCount[y]; ++i) {
            const int32_t a = base + rowFirst[y] + i - 1;
            if (touching(nodes[a], nodes[a + 1])) link(nodes, a, a + 1);
        }
    }
}

// One forward walk over two adjacent rows links every touching pair except
// some already joined through a link within a row.
void linkBetweenRows(GroupNode* nodes, int32_t base, const int32_t* rowCount, const int32_t* rowFirst,
                     int32_t frameHeight) {
    for (int32_t y = 0; y + 1 < frameHeight; ++y) {
        if (rowCount[y] == 0 || rowCount[y + 1] == 0) continue;
        int32_t p = base + rowFirst[y];
        int32_t q = base + rowFirst[y + 1];
        const int32_t pEnd = p + rowCount[y];
        const int32_t qEnd = q + rowCount[y + 1];
        for (;;) {
            if (touching(nodes[p], nodes[q])) link(nodes, p, q);
            // Steps past the node further left, or the upper one on a tie. With columns 5, 6 above
            // and 5, 6 below, the walk links 5-5, 6-5 and 6-6; the skipped pair 5-6 is already
            // joined through the links within the rows. When the node to step past is the last of
            // its row, no unjoined pair remains.
            if (p + 1 < pEnd && nodes[p].x <= nodes[q].x) {
                ++p;
            } else if (q + 1 < qEnd && nodes[p].x > nodes[q].x) {
                ++q;
            } else {
                break;
            }
        }
    }
}

// Labels the level's nodes [first, end) with groups numbered from 0 in node
// order and returns how many; the stack has room for one entry per node.
int32_t labelLevel(GroupNode* nodes, int32_t first, int32_t end, int32_t* stack) {
    int32_t groupCount = 0;
    for (int32_t n = first; n < end; ++n) {
        if (nodes[n].label != -1) continue;
        const int32_t g = groupCount;
        nodes[n].label = g;
        int32_t top = 0;
        for (int32_t i = 0; i < nodes[n].neighbourCount; ++i) {
            const int32_t o = nodes[n].neighbours[i];
            stack[top++] = o;
            nodes[o].queued = 1;
        }
        while (top > 0) {
            GroupNode& m = nodes[stack[--top]];
            m.queued = 0;
            m.label = g;
            for (int32_t i = 0; i < m.neighbourCount; ++i) {
                GroupNode& o = nodes[m.neighbours[i]];
                if (o.queued == 0 && o.label == -1) {
                    stack[top++] = m.neighbours[i];
                    o.queued = 1;
                }
            }
        }
        ++groupCount;
    }
    return groupCount;
}

// Where one level's candidates, nodes and groups lie in their lists.
struct LevelGroups {
    int32_t candidateBegin;
    int32_t candidateEnd;
    int32_t nodeBegin;
    int32_t nodeEnd;
    int32_t groupBegin;
    int32_t groupEnd;
};

// Calls work(level) for every level, on the workers when there are any:
// the levels' nodes never touch, so each level is grouped on its own.
void forLevels(WorkerPool* workers, FunctionRef<void(int32_t)> work) {
    if (workers != nullptr) {
        workers->forEach(kLevelCount, work);
    } else {
        for (int32_t level = 0; level < kLevelCount; ++level) work(level);
    }
}

// Nodes, links and labels of every level, the levels side by side: the
// live candidates counted per level first, so that each level knows where
// its nodes start, then each level's nodes made, linked and labelled from
// group 0, and the labels moved on by the groups of the levels before.
// The links and the labelling within a level run in the same order as
// they would for the levels one after another, so the result is the same.
// A level's labels moved on by the groups of the levels before it.
void offsetLabels(GroupNode* nodes, const LevelGroups& at) {
    const int32_t offset = at.groupBegin;
    if (offset == 0) return;
    for (int32_t i = at.nodeBegin; i < at.nodeEnd; ++i) nodes[i].label += offset;
}

// With offset false the labels are left from group 0 in each level, for the
// caller to move on with offsetLabels in its own pass over the levels.
int32_t labelLevels(const Candidate* candidates, int32_t count, GroupNode* nodes, int32_t frameHeight,
                    const ScratchBuffers& scratch, WorkerPool* workers, LevelGroups levels[kLevelCount],
                    bool offset = true) {
    // A level's candidates are those after the level before whose level is
    // at most its own (the list is in level order, so a binary search finds
    // them without reading every candidate).
    int32_t c = 0;
    for (int32_t level = 0; level < kLevelCount; ++level) {
        const Candidate* end = std::partition_point(candidates + c, candidates + count,
                                                    [&](const Candidate& x) { return x.levelOrSize <= level; });
        levels[level].candidateBegin = c;
        levels[level].candidateEnd = c = int32_t(end - candidates);
    }
    int32_t live[kLevelCount];
    forLevels(workers, [&](int32_t level) {
        int32_t n = 0;
        for (int32_t i = levels[level].candidateBegin; i < levels[level].candidateEnd; ++i)
            n += candidates[i].score > 0.0f;
        live[level] = n;
    });
    int32_t nodeCount = 0;
    for (int32_t level = 0; level < kLevelCount; ++level) {
        levels[level].nodeBegin = nodeCount;
        levels[level].nodeEnd = nodeCount += live[level];
    }
    // Every level's row counts cleared at once, on the calling thread: a
    // race checker that does not see the pool's ordering (the core is built
    // uninstrumented under ThreadSanitizer, while the C library's memset is
    // still watched) would take one frame's clearing on one thread and the
    // next frame's on another for a race.
    std::fill(scratch.rowCount, scratch.rowCount + int64_t(kLevelCount) * frameHeight, 0);
    int32_t groups[kLevelCount];
    forLevels(workers, [&](int32_t level) {
        const LevelGroups& at = levels[level];
        int32_t* rowCount = scratch.rowCount + int64_t(level) * frameHeight;
        int32_t* rowFirst = scratch.rowFirst + int64_t(level) * frameHeight;
        const int32_t base = at.nodeBegin;
        int32_t k = 0;
        for (int32_t i = at.candidateBegin; i < at.candidateEnd; ++i) {
            const Candidate& candidate = candidates[i];
            if (!(candidate.score > 0.0f)) continue;
            nodes[base + k] = GroupNode{candidate.x, candidate.y, level, 0, {}, -1, 0, candidate.score};
            if (rowCount[candidate.y] == 0) rowFirst[candidate.y] = k;
            ++rowCount[candidate.y];
            ++k;
        }
        groups[level] = 0;
        if (k == 0) return;
        linkWithinRows(nodes, base, rowCount, rowFirst, frameHeight);
        linkBetweenRows(nodes, base, rowCount, rowFirst, frameHeight);
        // Each node is pushed at most once, so the level's part of the
        // stack is as long as its part of the node list.
        groups[level] = labelLevel(nodes, base, base + k, scratch.groupStack + base);
    });
    int32_t groupCount = 0;
    for (int32_t level = 0; level < kLevelCount; ++level) {
        levels[level].groupBegin = groupCount;
        levels[level].groupEnd = groupCount += groups[level];
    }
    if (offset) forLevels(workers, [&](int32_t level) { offsetLabels(nodes, levels[level]); });
    return groupCount;
}

} // namespace

void fillLevelScale(float scale[kLevelCount]) {
    scale[0] = 1.0f;
    for (int level = 1; level < kLevelCount; ++level) scale[level] = static_cast<float>(scale[level - 1] / 0.75);
}

void labelGroups(const Candidate* candidates, int32_t count, GroupNode* nodes, int32_t& nodeCount,
                 int32_t& groupCount, int32_t frameHeight, const ScratchBuffers& scratch, WorkerPool* workers) {
    LevelGroups levels[kLevelCount];
    groupCount = labelLevels(candidates, count, nodes, frameHeight, scratch, workers, levels);
    nodeCount = levels[kLevelCount - 1].nodeEnd;
}

int32_t groupCandidates(const Candidate* candidates, int32_t count, Detection* detections, int32_t capacity,
                        int32_t& detectionCount, int32_t frameHeight, int32_t& droppedGroups,
                        const ScratchBuffers& scratch, WorkerPool* workers) {
    float scale[kLevelCount];
    fillLevelScale(scale);
    LevelGroups levels[kLevelCount];
    const int32_t groupCount =
        labelLevels(candidates, count, scratch.groupNodes, frameHeight, scratch, workers, levels, false);

    // The first groups in group order fill the list; the rest are dropped.
    // A group's members all lie in one level, so each level sums its own
    // groups, member by member in node order.
    // The list is cleared on the calling thread, as the row counts are.
    // Each level's labels are moved on in the same task, one meeting of the
    // threads fewer.
    const int32_t kept = std::min(groupCount, capacity);
    std::fill(detections, detections + kept, Detection{});
    forLevels(workers, [&](int32_t level) {
        const LevelGroups& at = levels[level];
        offsetLabels(scratch.groupNodes, at);
        const int32_t groupEnd = std::min(at.groupEnd, kept);
        if (at.groupBegin >= groupEnd) return;
        const double s = scale[level];
        for (int32_t i = at.nodeBegin; i < at.nodeEnd; ++i) {
            const GroupNode& n = scratch.groupNodes[i];
            if (n.label >= kept) continue;
            Detection& g = detections[n.label];
            // Until the list is rebuilt after the last stage, candidateIndex
            // counts the group's members and weight sums their scores.
            g.candidateIndex += 1;
            g.weight = static_cast<float>(double(g.weight) + double(n.score));
            g.size = static_cast<float>(s * 19.0);
            g.x = static_cast<float>(double(g.x) + double(n.x) * s * double(n.score));
            g.y = static_cast<float>(double(g.y) + double(n.y) * s * double(n.score));
            if (n.score > g.score) g.score = n.score;
            g.confidence = g.score;
        }
        for (int32_t i = at.groupBegin; i < groupEnd; ++i) {
            detections[i].x = detections[i].x / detections[i].weight;
            detections[i].y = detections[i].y / detections[i].weight;
        }
    });
    detectionCount = kept;
    droppedGroups = groupCount - kept;
    return groupCount;
}

} // namespace facescan
