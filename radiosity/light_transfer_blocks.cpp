// The bundles of one source group into one receiving face: the group's
// whole bundle (BeginGroup), a bundle decided by one descent (DecidePair)
// or found mixed by a few single tests (ProbesDiffer), cut into quarters
// (SplitPair), and what the bundles decided so far say for one source
// patch (KnownAnswers). The rules, and AskBlocks, which walks the bundles
// for one test, are in light_transfer_blocks.h: start there.
#include "radiosity/light_transfer_blocks.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vexra::light_transfer {

namespace {

Vector3 SourceAt(const BlockSight& blocks, int u, int v) {
    return blocks.group.grid ? blocks.group.first[u * LIGHTMAP_SIZE + v].position : blocks.group.first->position;
}

Vector3 ReceiverAt(const BlockSight& blocks, int u, int v) { return blocks.receiver[v * LIGHTMAP_SIZE + u]; }

BlockPoint Point(Vector3 p) { return {p.x, p.y, p.z}; }

// The corner centres of a bundle's two blocks (one point for a block of
// one patch): every centre of a block lies in the hull of its corners.
struct PairCorners {
    BlockPoint sources[4];
    BlockPoint receivers[4];
    int sourceCount;
    int receiverCount;

    PairCorners(BlockSight& blocks, const BlockPair& pair) {
        const int sourceLast = pair.sourceSize - 1;
        const int receiverLast = pair.receiverSize - 1;
        sourceCount = pair.sourceSize > 1 ? 4 : 1;
        for (int c = 0; c < sourceCount; ++c) {
            sources[c] = Point(
                SourceAt(blocks, pair.sourceU + (c & 1) * sourceLast, pair.sourceV + (c >> 1) * sourceLast));
        }
        receiverCount = pair.receiverSize > 1 ? 4 : 1;
        for (int c = 0; c < receiverCount; ++c) {
            receivers[c] = Point(ReceiverAt(blocks, pair.receiverU + (c & 1) * receiverLast,
                                            pair.receiverV + (c >> 1) * receiverLast));
        }
    }
};

}  // namespace

// Starts the bundles of a source group into the receiving face with the
// group's whole bundle, decided at once when all its tests end in one leaf.
void BeginGroup(BlockSight& blocks, SourceGroup group) {
    blocks.group = group;
    BlockPair root;
    root.sourceU = root.sourceV = root.receiverU = root.receiverV = 0;
    root.sourceSize = group.grid ? LIGHTMAP_SIZE : 1;
    root.receiverSize = LIGHTMAP_SIZE;
    const PairCorners corners(blocks, root);
    BuildBundleEnds(corners.sources, corners.sourceCount, corners.receivers, corners.receiverCount,
                    blocks.shared.blockLimits, blocks.scratch.block);
    blocks.start = BundleStart(blocks.shared.sight, blocks.shared.blockLimits, blocks.scratch.block);
    blocks.scratch.pairs.clear();
    // All tests ending in one leaf: the whole bundle is decided already.
    if (blocks.start < 0) {
        root.decided = true;
        root.answer = blocks.start == SIGHT_OPEN ? BlockAnswer::Clear : BlockAnswer::Blocked;
    }
    blocks.scratch.pairs.push_back(root);
}

// Decides a bundle by one descent. The descent begins at the bundle's own
// start, found from from (the start of a bundle that holds it): every test
// of the bundle sends its segment whole down to there, and a region that
// is not cut at the nodes above still holds everything the tests carry (it
// is only wider than needed, never narrower). The start is kept for the
// bundle's single tests.
BlockAnswer DecidePair(BlockSight& blocks, BlockPair& pair, int32_t from) {
    const PairCorners corners(blocks, pair);
    ++blocks.counts.blockTests;
    const BlockLimits& limits = blocks.shared.blockLimits;
    if (!BuildBundle(corners.sources, corners.sourceCount, corners.receivers, corners.receiverCount, limits,
                     blocks.scratch.block)) {
        return BlockAnswer::Unknown;
    }
    if (from >= 0) {
        pair.start = BundleStart(blocks.shared.sight, limits, blocks.scratch.block, from);
        pair.started = true;
    }
    return BundleLineOfSight(blocks.shared.sight, limits, blocks.scratch.block, pair.started ? pair.start : from);
}

// Where every single test of a bundle begins to differ, found from from:
// the start of a bundle that holds it. Only the corner regions are built,
// which costs a small part of a descent.
int32_t PairStart(BlockSight& blocks, const BlockPair& pair, int32_t from) {
    if (from < 0) return from;
    const PairCorners corners(blocks, pair);
    const BlockLimits& limits = blocks.shared.blockLimits;
    BuildBundleEnds(corners.sources, corners.sourceCount, corners.receivers, corners.receiverCount, limits,
                    blocks.scratch.block);
    return BundleStart(blocks.shared.sight, limits, blocks.scratch.block, from);
}

// Four children: one of the two blocks in quarters.
void SplitPair(BlockSight& blocks, size_t index) {
    std::vector<BlockPair>& pairs = blocks.scratch.pairs;
    const BlockPair parent = pairs[index];
    const int sourceLast = parent.sourceSize - 1, receiverLast = parent.receiverSize - 1;
    auto extent = [](Vector3 a, Vector3 b) { return LengthSquared(Subtract(b, a)); };
    const float sourceExtent =
        parent.sourceSize > 1 ? extent(SourceAt(blocks, parent.sourceU, parent.sourceV),
                                       SourceAt(blocks, parent.sourceU + sourceLast, parent.sourceV + sourceLast))
                              : -1.0f;
    const float receiverExtent =
        parent.receiverSize > 1
            ? extent(ReceiverAt(blocks, parent.receiverU, parent.receiverV),
                     ReceiverAt(blocks, parent.receiverU + receiverLast, parent.receiverV + receiverLast))
            : -1.0f;
    // The receiving block is cut unless the source block is at least four
    // times as wide (squared extents: 16 times). Measured on the generated
    // levels, cutting the receivers first leaves fewer single tests: a small
    // emitter casts shadows whose edges run across the receiving face.
    const bool splitSource = parent.sourceSize > 1 && !(16.0f * receiverExtent > sourceExtent);
    pairs[index].firstChild = static_cast<int32_t>(pairs.size());
    for (int quarter = 0; quarter < 4; ++quarter) {
        BlockPair child = parent;
        child.decided = false;
        child.answer = BlockAnswer::Unknown;
        child.asked = 0;
        child.firstChild = -1;
        child.seen = 0;
        if (splitSource) {
            child.sourceSize = static_cast<uint8_t>(parent.sourceSize / 2);
            child.sourceU = static_cast<uint8_t>(parent.sourceU + (quarter & 1) * child.sourceSize);
            child.sourceV = static_cast<uint8_t>(parent.sourceV + (quarter >> 1) * child.sourceSize);
        } else {
            child.receiverSize = static_cast<uint8_t>(parent.receiverSize / 2);
            child.receiverU = static_cast<uint8_t>(parent.receiverU + (quarter & 1) * child.receiverSize);
            child.receiverV = static_cast<uint8_t>(parent.receiverV + (quarter >> 1) * child.receiverSize);
        }
        pairs.push_back(child);
    }
}

// Whether single tests between opposite corners of the bundle's two blocks
// (or what it has seen so far) give different answers: then the bundle is
// neither all clear nor all blocked, and a descent could only say Unknown.
// Four single tests cost a small part of a descent, and the bundles that
// a shadow's edge crosses are most of those whose descent fails.
bool ProbesDiffer(BlockSight& blocks, BlockPair& pair, int32_t start) {
    const int sourceLast = pair.sourceSize - 1;
    const int receiverLast = pair.receiverSize - 1;
    for (int c = 0; c < 4; ++c) {
        const int opposite = 3 - c;
        const Vector3 s =
            SourceAt(blocks, pair.sourceU + (c & 1) * sourceLast, pair.sourceV + (c >> 1) * sourceLast);
        const Vector3 t = ReceiverAt(blocks, pair.receiverU + (opposite & 1) * receiverLast,
                                     pair.receiverV + (opposite >> 1) * receiverLast);
        ++blocks.counts.probeTests;
        const bool clear = LineOfSightFrom(blocks.shared.sight, start, s, t, blocks.scratch.stack);
        pair.seen |= clear ? SEEN_CLEAR : SEEN_BLOCKED;
        if (pair.seen == (SEEN_CLEAR | SEEN_BLOCKED)) return true;
    }
    return false;
}

// Decides the group's whole bundle now.
BlockAnswer DecideRoot(BlockSight& blocks) {
    BlockPair& root = blocks.scratch.pairs.front();
    if (!root.decided) {
        root.answer = ProbesDiffer(blocks, root, blocks.start) ? BlockAnswer::Unknown
                                                               : DecidePair(blocks, root, blocks.start);
        root.decided = true;
        // Quartered now rather than at the first test asked, so that the
        // known answers of the first source patch reach the quarters.
        if (root.answer == BlockAnswer::Unknown) SplitPair(blocks, 0);
    }
    return blocks.scratch.pairs.front().answer;
}

// known[t]: the answer the bundles decided so far give for the test from
// source (u, v) of a grid group to receiving patch t, KNOWN_SINGLE when the
// test can only be made, or KNOWN_NOTHING. The same bundles AskBlocks would
// reach: those that hold the source, down from the whole group, through the
// quarters of every bundle whose descent could not decide it.
void KnownAnswers(const BlockSight& blocks, int sourceU, int sourceV, uint8_t* known) {
    std::fill(known, known + LIGHTMAP_PATCHES, KNOWN_NOTHING);
    const std::vector<BlockPair>& pairs = blocks.scratch.pairs;
    // A group's bundles are cut at most five times (16 x 16 by 16 x 16
    // down to below 256 pairs), and every visit takes one entry and adds at
    // most four: at most 16 entries.
    int32_t pending[64];
    int top = 0;
    pending[top++] = 0;
    while (top > 0) {
        const BlockPair& pair = pairs[static_cast<size_t>(pending[--top])];
        const bool small = pair.sourceSize * pair.sourceSize * pair.receiverSize * pair.receiverSize <
                           blocks.shared.smallestPairs;
        const bool single = small && blocks.shared.packets && !pair.decided;
        if (!pair.decided && !single) continue;
        if (single || pair.answer == BlockAnswer::Clear || pair.answer == BlockAnswer::Blocked) {
            const uint8_t value = single                                  ? KNOWN_SINGLE
                                  : pair.answer == BlockAnswer::Clear ? KNOWN_CLEAR
                                                                      : KNOWN_BLOCKED;
            for (int v = pair.receiverV; v < pair.receiverV + pair.receiverSize; ++v) {
                std::fill(known + v * LIGHTMAP_SIZE + pair.receiverU,
                          known + v * LIGHTMAP_SIZE + pair.receiverU + pair.receiverSize, value);
            }
            continue;
        }
        if (pair.firstChild < 0) continue;
        const BlockPair& firstChild = pairs[static_cast<size_t>(pair.firstChild)];
        if (pair.sourceSize > firstChild.sourceSize) {
            const int half = pair.sourceSize / 2;
            pending[top++] = pair.firstChild + (sourceU - pair.sourceU >= half ? 1 : 0) +
                             (sourceV - pair.sourceV >= half ? 2 : 0);
        } else {
            for (int quarter = 0; quarter < 4; ++quarter) pending[top++] = pair.firstChild + quarter;
        }
    }
}

}  // namespace vexra::light_transfer
