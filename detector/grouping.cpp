/*
 * Joins neighbouring candidates into groups and writes one detection for each group kept.
 * labelGroups copies the candidates with positive scores into nodes one level at a time, links
 * nodes that touch within a row and across adjacent rows, then floods the links to number the
 * groups. groupCandidates sums the nodes by group number and divides by the summed scores. The row
 * tables in the scratch buffers are reused for each level, so a level is linked and labelled
 * before the next one is read.
 */
#include "detector/grouping.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

// Floods each group from its first unlabelled node with an explicit stack, so groups are numbered
// in the order of their first nodes.
void labelLevel(GroupNode* nodes, int32_t first, int32_t end, int32_t& groupCount, int32_t* stack) {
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
                // The queued flag keeps a node reached from several neighbours from being on the
                // stack twice, which bounds the stack by the number of nodes.
                if (o.queued == 0 && o.label == -1) {
                    stack[top++] = m.neighbours[i];
                    o.queued = 1;
                }
            }
        }
        ++groupCount;
    }
}

} // namespace

void fillLevelScale(float scale[kLevelCount]) {
    scale[0] = 1.0f;
    for (int level = 1; level < kLevelCount; ++level) scale[level] = static_cast<float>(scale[level - 1] / 0.75);
}

void labelGroups(const Candidate* candidates, int32_t count, GroupNode* nodes, int32_t& nodeCount,
                 int32_t& groupCount, int32_t frameHeight, const ScratchBuffers& scratch) {
    nodeCount = 0;
    groupCount = 0;
    int32_t c = 0;
    int32_t* rowCount = scratch.rowCount;
    int32_t* rowFirst = scratch.rowFirst;
    for (int32_t level = 0; level < kLevelCount; ++level) {
        // Only the counts are cleared; rowFirst keeps old entries, which are not read for rows
        // whose count is 0.
        std::fill(rowCount, rowCount + frameHeight, 0);
        const int32_t base = nodeCount;
        int32_t k = 0;
        // c carries on from level to level, so the candidates are read once; this relies on their
        // being sorted by level.
        for (; c < count && candidates[c].levelOrSize <= level; ++c) {
            const Candidate& candidate = candidates[c];
            // Written as a negation so that a NaN score is skipped too.
            if (!(candidate.score > 0.0f)) continue;
            nodes[base + k] = GroupNode{candidate.x, candidate.y, level, 0, {}, -1, 0, candidate.score};
            if (rowCount[candidate.y] == 0) rowFirst[candidate.y] = k;
            ++rowCount[candidate.y];
            ++k;
            ++nodeCount;
        }
        if (k == 0) continue;
        linkWithinRows(nodes, base, rowCount, rowFirst, frameHeight);
        linkBetweenRows(nodes, base, rowCount, rowFirst, frameHeight);
        labelLevel(nodes, base, base + k, groupCount, scratch.groupStack);
    }
}

int32_t groupCandidates(const Candidate* candidates, int32_t count, Detection* detections, int32_t capacity,
                        int32_t& detectionCount, int32_t frameHeight, int32_t& droppedGroups,
                        const ScratchBuffers& scratch) {
    float scale[kLevelCount];
    fillLevelScale(scale);
    int32_t nodeCount = 0;
    int32_t groupCount = 0;
    labelGroups(candidates, count, scratch.groupNodes, nodeCount, groupCount, frameHeight, scratch);

    // The first groups in group order fill the list; the rest are dropped.
    const int32_t kept = std::min(groupCount, capacity);
    // The loop below accumulates into these entries, so they must start from zero.
    std::fill(detections, detections + kept, Detection{});
    for (int32_t i = 0; i < nodeCount; ++i) {
        const GroupNode& n = scratch.groupNodes[i];
        if (n.label >= kept) continue;
        Detection& g = detections[n.label];
        const double s = scale[n.level];
        // Until the list is rebuilt after the last stage, candidateIndex
        // counts the group's members and weight sums their scores.
        g.candidateIndex += 1;
        g.weight = static_cast<float>(double(g.weight) + double(n.score));
        // Links never cross levels, so all members of a group give the same size: 19 at level 0,
        // about 25.3 at level 1.
        g.size = static_cast<float>(s * 19.0);
        g.x = static_cast<float>(double(g.x) + double(n.x) * s * double(n.score));
        g.y = static_cast<float>(double(g.y) + double(n.y) * s * double(n.score));
        if (n.score > g.score) g.score = n.score;
        g.confidence = g.score;
    }
    // Each kept group has at least one member with a positive score, so weight is not zero.
    // Columns 10 and 11 at level 0 with scores 1 and 3 give (10 + 33) / 4 = 10.75.
    for (int32_t i = 0; i < kept; ++i) {
        detections[i].x = detections[i].x / detections[i].weight;
        detections[i].y = detections[i].y / detections[i].weight;
    }
    detectionCount = kept;
    droppedGroups = groupCount - kept;
    return groupCount;
}

} // namespace facescan
