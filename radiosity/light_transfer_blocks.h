// Deciding the receiving loop's sight tests by bundles: the block pairs of
// one source group into one receiving face, decided lazily as the loop asks
// for their tests. Start at the comment above BlockPair, then AskBlocks,
// which the loop calls for every test; the pairs are made, decided and cut
// in light_transfer_blocks.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "radiosity/block_sight.h"
#include "radiosity/light_transfer_internal.h"
#include "radiosity/sight_tree.h"

namespace vexra::light_transfer {

// Deciding sight tests by blocks
// ------------------------------
// The sight tests of one group of sources (the 16 x 16 patches of an
// emitting face, or a single source patch) into one receiving face form a
// pair of grids. A pair of square blocks, one of each grid, is a bundle of
// segments; BundleLineOfSight proves for a whole bundle that every single
// test in it answers clear, or that every one answers blocked. The tests so
// decided are not made. A bundle it cannot decide is cut into four (one of
// its two blocks into quarters), down to bundles too small to be
// worth a descent, whose tests are made one by one. A test's answer does
// not depend on when it is asked, so the bundles are decided lazily, the
// first time enough of their tests are wanted, and nothing changes but
// which tests are made.
struct BlockPair {
    uint8_t sourceU, sourceV, sourceSize;
    uint8_t receiverU, receiverV, receiverSize;
    bool decided = false;
    BlockAnswer answer = BlockAnswer::Unknown;
    uint16_t asked = 0;
    int32_t firstChild = -1;
    // Where every single test of the bundle begins to differ (BundleStart),
    // worked out for bundles too small to descend: their tests are made one
    // by one from there.
    bool started = false;
    int32_t start = SIGHT_BLOCKED;
    // Answers of the single tests made while the bundle waited: bit 0 some
    // test clear, bit 1 some test blocked.
    uint8_t seen = 0;
    // Of those tests, how many wait in a packet (see LightReceiver): the
    // packet is made before the bundle is decided, so that it is decided
    // with every answer it would have had.
    uint8_t unseen = 0;
};

inline constexpr uint8_t SEEN_CLEAR = 1;
inline constexpr uint8_t SEEN_BLOCKED = 2;

// Bundles with fewer pairs are not worth a descent. Where the processor
// makes sight tests in wide packets, a single test costs about a fiftieth
// of the descent of a bundle of 8 x 8 by 8 x 8 patches, which decides too
// few of its tests to pay (so a single source patch, 256 pairs into a face,
// never descends); one by one, a test costs about four times as much, and
// bundles of 256 pairs pay. The choice follows the processor, not whether
// packets are used, so that packets never change which tests are made.
inline constexpr int BLOCK_SMALLEST_PAIRS_WIDE = 4096;
inline constexpr int BLOCK_SMALLEST_PAIRS_ONE_BY_ONE = 256;
// Bundles with fewer pairs than this are not worth finding their start
// (tests in packets all begin at the group's start).
inline constexpr int BLOCK_SMALLEST_START_PAIRS = 64;
// A bundle is decided when this many of its tests have been asked for: a
// bundle with fewer wanted tests costs more than the tests themselves.
inline constexpr uint16_t BLOCK_PATIENCE = 4;

// Per thread: the single test's stack and the blocks' scratch.
struct ThreadScratch {
    SightStack stack;
    BlockScratch block;
    std::vector<BlockPair> pairs;
};

// The sources of one group: the grid of a whole emitting face, or one patch.
struct SourceGroup {
    const PreparedPatch* first = nullptr;  // in shooting order: (u, v) at u * 16 + v
    bool grid = false;
};

// The bundles of one source group into one receiving face.
struct BlockSight {
    const Shared& shared;
    ThreadScratch& scratch;
    const Vector3* receiver;  // the receiving face's centres: (u, v) at v * 16 + u
    Counts& counts;
    SourceGroup group;
    // Where every test of the group into the face begins to differ (see
    // BundleStart): the single tests and the descents start there.
    int32_t start = SIGHT_BLOCKED;
};

// In light_transfer_blocks.cpp, each with its comment there.
void BeginGroup(BlockSight& blocks, SourceGroup group);
BlockAnswer DecidePair(BlockSight& blocks, BlockPair& pair, int32_t from);
int32_t PairStart(BlockSight& blocks, const BlockPair& pair, int32_t from);
void SplitPair(BlockSight& blocks, size_t index);
bool ProbesDiffer(BlockSight& blocks, BlockPair& pair, int32_t start);
BlockAnswer DecideRoot(BlockSight& blocks);

// Clear or Blocked when a bundle holding the test from source (u, v) of the
// group to receiving patch t decides it; Unknown otherwise, and then start
// is where the single test may begin: the start of the smallest bundle
// holding the test whose start is known (every test of a bundle is a test of
// every bundle that holds it, so each of those starts serves it, and the
// deepest is the cheapest).
// waiting: the bundle that still waits for enough asked tests and takes the
// answer of this single test (see NoteSingle), or -1.
// makePacket: makes the tests waiting in a packet (see LightReceiver).
template <typename MakePacket>
BlockAnswer AskBlocks(BlockSight& blocks, int sourceU, int sourceV, int t, int32_t& start, int32_t& waiting,
                      MakePacket&& makePacket) {
    const int receiverU = t % LIGHTMAP_SIZE;
    const int receiverV = t / LIGHTMAP_SIZE;
    std::vector<BlockPair>& pairs = blocks.scratch.pairs;
    start = blocks.start;
    waiting = -1;
    size_t index = 0;
    for (;;) {
        BlockPair& pair = pairs[index];
        const int count = pair.sourceSize * pair.sourceSize * pair.receiverSize * pair.receiverSize;
        if (count < blocks.shared.smallestPairs) {
            if (count < BLOCK_SMALLEST_START_PAIRS || blocks.shared.packets) return BlockAnswer::Unknown;
            if (!pair.started) {
                if (++pair.asked < BLOCK_PATIENCE) return BlockAnswer::Unknown;
                pair.start = PairStart(blocks, pair, start);
                pair.started = true;
            }
            start = pair.start;
            return BlockAnswer::Unknown;
        }
        if (!pair.decided) {
            if (++pair.asked < BLOCK_PATIENCE) {
                waiting = static_cast<int32_t>(index);
                return BlockAnswer::Unknown;
            }
            if (pair.unseen > 0) makePacket();
            // One of its tests clear and another blocked: the bundle is
            // neither all clear nor all blocked, so a descent could only
            // answer Unknown, which is what it gets without one.
            pair.answer = pair.seen == (SEEN_CLEAR | SEEN_BLOCKED) || ProbesDiffer(blocks, pair, start)
                              ? BlockAnswer::Unknown
                              : DecidePair(blocks, pair, start);
            pair.decided = true;
        }
        if (pair.started) start = pair.start;
        if (pair.answer == BlockAnswer::Clear || pair.answer == BlockAnswer::Blocked) {
            ++blocks.counts.blockDecidedTests;
            return pair.answer;
        }
        if (pair.firstChild < 0) SplitPair(blocks, index);
        const BlockPair& parent = pairs[index];
        const BlockPair& firstChild = pairs[static_cast<size_t>(parent.firstChild)];
        int quarter;
        if (parent.sourceSize > firstChild.sourceSize) {
            const int half = parent.sourceSize / 2;
            quarter = (sourceU - parent.sourceU >= half ? 1 : 0) + (sourceV - parent.sourceV >= half ? 2 : 0);
        } else {
            const int half = parent.receiverSize / 2;
            quarter = (receiverU - parent.receiverU >= half ? 1 : 0) + (receiverV - parent.receiverV >= half ? 2 : 0);
        }
        index = static_cast<size_t>(parent.firstChild + quarter);
    }
}

inline constexpr uint8_t KNOWN_NOTHING = 0;
inline constexpr uint8_t KNOWN_CLEAR = 1;
inline constexpr uint8_t KNOWN_BLOCKED = 2;
// Held by a bundle too small to descend: with packets, AskBlocks would
// answer Unknown without changing anything, so the test is made at once.
inline constexpr uint8_t KNOWN_SINGLE = 3;

// known[t] for every receiving patch t (light_transfer_blocks.cpp).
void KnownAnswers(const BlockSight& blocks, int sourceU, int sourceV, uint8_t* known);

// Keeps the answer of a single test made for a waiting bundle.
inline void NoteSingle(BlockSight& blocks, int32_t waiting, bool clear) {
    if (waiting >= 0) blocks.scratch.pairs[static_cast<size_t>(waiting)].seen |= clear ? SEEN_CLEAR : SEEN_BLOCKED;
}

}  // namespace vexra::light_transfer
