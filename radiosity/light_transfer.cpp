#include "radiosity/light_transfer.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/progress_sink.h"
#include "radiosity/block_sight.h"
#include "radiosity/sight_tree.h"

namespace vexra {

// How the receiving side reproduces the sequential order
// -----------------------------------------------------
// Shooting patch P into leaf M touches only the light maps of M, and every
// receiving patch T of M is changed by nothing but its own sum:
// T.light = CappedSum(T.light, c(P, T)), where c depends only on P, T's
// position and the tree. So the final value of T is fixed by the sequence of
// contributions T receives, and that sequence is the walk's order of leaves,
// faces and patches restricted to the shots into T's leaf, each repeated once
// per entry of T's leaf in the shooting leaf's visible list. A receiving face
// that walks exactly this sequence on its own, in any thread, ends with the
// same values, whatever the other faces do at the same time.
//
// What may be skipped without changing a byte
// -------------------------------------------
// Three facts about one sum v' = CappedSum(v, c), per channel:
//  (a) v <= 255 and c == 0: v' == v.
//  (b) v == 255 and c >= 0: v' == 255 (the 32-bit sum saturates above 255
//      and is then capped).
//  (c) once v <= 255, every later v' <= 255.
// A receiving face whose channels are all at most 255 when the stage starts
// (always the case in a compile: receivers start at 0 and only ever take
// capped sums) therefore stays so, by (c), and for it:
//  1. The sight test is made only when the contribution would change a
//     channel. The test has no effect of its own; when the scaled colour is
//     0 in every channel (a) or changes nothing for another reason (b) the
//     value stays the same whether or not the segment is clear. The factor
//     and colour are computed exactly as the sequential stage computes them,
//     only before the sight test instead of after it.
//  2. A whole face is skipped for a source patch when even its nearest
//     possible patch gets 0 in every channel (see ZeroDistance2 and
//     LowerDistance2 below), by (a).
//  3. A receiving patch is left out for the rest of the face's shots once
//     every channel is settled: at 255 with only non-negative contributions
//     left (b), or with only zero contributions left (a). The sign of a
//     contribution is known before its distance: see ShotSigns.
// Faces with a channel above 255 (possible only in hand-made light maps) are
// lit without these rules.

namespace {

constexpr double PI_DOUBLE = static_cast<double>(PI_APPROX);

// Per channel k: bit k set when the contributions in channel k are never
// negative, bit 3 + k when they are always 0.
constexpr uint8_t ALL_SIGNS = 0x3f;

// The factor is ((I * A) / (r2 * pi)) * A with I, A and r2 from floats, in
// double, rounded once. The signs of the two A cancel, r2 * pi is 0 or more,
// so the factor has the sign of I or is 0 or not a number, which ScaledChannel
// turns into 0. A channel times the factor is thus never negative when the
// channel and I do not have opposite signs, and always 0 when either is 0.
uint8_t ShotSigns(const LightValue& light) {
    const int32_t channels[3] = {light.red, light.green, light.blue};
    uint8_t signs = 0;
    for (int k = 0; k < 3; ++k) {
        const int32_t c = channels[k];
        const int32_t i = light.intensity;
        if (!((c > 0 && i < 0) || (c < 0 && i > 0))) signs |= static_cast<uint8_t>(1u << k);
        if (c == 0 || i == 0) signs |= static_cast<uint8_t>(1u << (3 + k));
    }
    return signs;
}

inline float Factor(double intensityArea, double area, float r2) {
    return static_cast<float>((intensityArea / (static_cast<double>(r2) * PI_DOUBLE)) * area);
}

// Whether a factor scales every channel to 0: |channel * factor| < 1 as the
// double product rounds it, so the truncation gives 0. An infinite or
// missing factor counts as not silent.
bool Silent(const int32_t channels[3], float factor) {
    const double f = std::fabs(static_cast<double>(factor));
    for (int k = 0; k < 3; ++k) {
        if (channels[k] == 0) continue;
        if (!(std::fabs(static_cast<double>(channels[k])) * f < 1.0)) return false;
    }
    return true;
}

// The smallest squared distance from which a patch's shots are 0 in every
// channel, or NaN when there is none.
//
// Proof that every r2 >= the result gives 0: for r2 > 0, |factor(r2)| does
// not grow with r2. Each step of the factor is a correctly rounded operation
// that is monotone in its operand (r2 * pi grows with r2, a quotient with a
// fixed numerator shrinks in magnitude as the denominator grows, times A and
// the rounding to float keep the order of magnitudes), and |channel * f|
// rounded to double grows with |f| in the same way. So Silent(factor(r2)) is
// false up to some r2 and true from there on, and the binary search over the
// ordered bit patterns of positive floats finds that point exactly. (For r2
// so small that the factor is infinite, Silent is false, which keeps the
// order.)
float ZeroDistance2(const ShotPatch& patch) {
    const int32_t channels[3] = {patch.light.red, patch.light.green, patch.light.blue};
    const double area = static_cast<double>(patch.area);
    const double intensityArea = static_cast<double>(patch.light.intensity) * area;
    auto silent = [&](uint32_t bits) {
        return Silent(channels, Factor(intensityArea, area, std::bit_cast<float>(bits)));
    };
    uint32_t low = 1;             // the smallest positive float
    uint32_t high = 0x7f800000u;  // infinity
    if (!silent(high)) return std::numeric_limits<float>::quiet_NaN();
    if (silent(low)) return std::bit_cast<float>(low);
    // Invariant: silent(high), not silent(low).
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (silent(middle)) {
            high = middle;
        } else {
            low = middle;
        }
    }
    return std::bit_cast<float>(high);
}


struct PreparedPatch {
    Vector3 position;
    int32_t channels[3];
    double wideChannels[3];  // the channels as doubles (exact)
    double intensityArea;  // I * A, the first product of the factor
    double area;
    float zeroDistance2;   // see ZeroDistance2; NaN: never
    Plane plane;           // the shooting plane through the patch
};

struct ReceiverFace {
    LightMap* map = nullptr;
    uint32_t leaf = 0;       // index of its receiving leaf
    uint32_t ownShot = 0;    // the plan face of its own shot; none: UINT32_MAX
    Plane plane;             // through patch (0, 0), the face's normal
    Vector3 low, high;       // box of its 256 patch centres
};

// The shots of one plan leaf into one receiving leaf.
struct Incoming {
    uint32_t firstFace;
    uint32_t endFace;
    uint32_t copies;  // entries of the receiving leaf in the visible list
};

constexpr uint32_t NO_SHOT = std::numeric_limits<uint32_t>::max();

// A lower bound of the float r2 that the stage computes for any patch centre
// inside [low, high]: r2 = (dx * dx + dy * dy) + dz * dz with d = T - S.
//
// Proof: per axis, with S outside the box below it, T - S >= low - S >= 0,
// and a correctly rounded subtraction is monotone, so the float T - S is at
// least the float low - S; above the box likewise with S - high, by the
// symmetry of rounding. Squares of non-negative values and sums of
// non-negative values are monotone rounded operations too, so the same
// operations applied to the smaller operands give a smaller or equal float.
// No margin is needed: nothing is compared with a real-number distance.
inline float LowerDistance2(const Vector3& low, const Vector3& high, const Vector3& s) {
    auto axis = [](float lo, float hi, float c) {
        if (c < lo) return lo - c;
        if (c > hi) return c - hi;
        return 0.0f;
    };
    const float dx = axis(low.x, high.x, s.x);
    const float dy = axis(low.y, high.y, s.y);
    const float dz = axis(low.z, high.z, s.z);
    return dx * dx + dy * dy + dz * dz;
}

// Distance(plane, p), written out: ((p.x * nx + p.y * ny) + p.z * nz) + d.
inline float PlaneDistance(const Plane& plane, const Vector3& p) {
    return p.x * plane.normal.x + p.y * plane.normal.y + p.z * plane.normal.z + plane.d;
}

struct Counts {
    uint64_t receiverPatches = 0;
    uint64_t lineOfSightTests = 0;
    uint64_t changingContributions = 0;
    uint64_t blockTests = 0;
    uint64_t blockDecidedTests = 0;
    uint64_t blockSkippedFaces = 0;
    uint64_t probeTests = 0;
};

struct Shared {
    const ShotPlan& plan;
    const SightTree& sight;
    const std::vector<PreparedPatch>& patches;
    const std::vector<uint8_t>& suffixSigns;  // per plan face: signs of it and all later ones
    bool pruning;
    const BlockLimits& blockLimits;  // usable: sight tests may be decided by blocks
    bool packets;                    // single tests made in packets
    int smallestPairs;               // bundles with fewer pairs do not descend
};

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

constexpr uint8_t SEEN_CLEAR = 1;
constexpr uint8_t SEEN_BLOCKED = 2;

// Bundles with fewer pairs are not worth a descent. Where the processor
// makes sight tests in wide packets, a single test costs about a fiftieth
// of the descent of a bundle of 8 x 8 by 8 x 8 patches, which decides too
// few of its tests to pay (so a single source patch, 256 pairs into a face,
// never descends); one by one, a test costs about four times as much, and
// bundles of 256 pairs pay. The choice follows the processor, not whether
// packets are used, so that packets never change which tests are made.
constexpr int BLOCK_SMALLEST_PAIRS_WIDE = 4096;
constexpr int BLOCK_SMALLEST_PAIRS_ONE_BY_ONE = 256;
// Bundles with fewer pairs than this are not worth finding their start
// (tests in packets all begin at the group's start).
constexpr int BLOCK_SMALLEST_START_PAIRS = 64;
// A bundle is decided when this many of its tests have been asked for: a
// bundle with fewer wanted tests costs more than the tests themselves.
constexpr uint16_t BLOCK_PATIENCE = 4;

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

constexpr uint8_t KNOWN_NOTHING = 0;
constexpr uint8_t KNOWN_CLEAR = 1;
constexpr uint8_t KNOWN_BLOCKED = 2;
// Held by a bundle too small to descend: with packets, AskBlocks would
// answer Unknown without changing anything, so the test is made at once.
constexpr uint8_t KNOWN_SINGLE = 3;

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

// Keeps the answer of a single test made for a waiting bundle.
inline void NoteSingle(BlockSight& blocks, int32_t waiting, bool clear) {
    if (waiting >= 0) blocks.scratch.pairs[static_cast<size_t>(waiting)].seen |= clear ? SEEN_CLEAR : SEEN_BLOCKED;
}

inline bool Settled(int32_t value, uint8_t signs, int k) {
    return (value == 255 && (signs & (1u << k)) != 0) || (signs & (1u << (3 + k))) != 0;
}

// A shot whose single test waits in a packet.
struct WaitingShot {
    uint16_t t;
    int32_t waiting;  // the bundle that takes the test's answer, or -1
    int32_t scaled[3];
    int32_t next[3];
};

// Lights one receiving face with the shots of `incoming`, in order.
void LightReceiver(const Shared& shared, const ReceiverFace& receiver, const Incoming* incoming,
                   const Incoming* incomingEnd, ThreadScratch& scratch, Counts& counts) {
    Patch* const patches = receiver.map->patches.data();
    // The centres side by side for the loops below (copied per call: a
    // copy of every face's centres for the whole stage would be a large
    // fresh allocation, and fresh pages cost more than these copies).
    Vector3 positions[LIGHTMAP_PATCHES];
    int32_t colour[3][LIGHTMAP_PATCHES];
    bool receiving[LIGHTMAP_PATCHES];
    bool above = false;
    for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
        positions[t] = patches[t].position;
        const LightValue& light = patches[t].light;
        colour[0][t] = light.red;
        colour[1][t] = light.green;
        colour[2][t] = light.blue;
        // Emitters keep their light; the intensity of a face's patches
        // changes only at its own bounce, handled below.
        receiving[t] = light.intensity == 0;
        above = above || light.red > 255 || light.green > 255 || light.blue > 255;
    }
    const bool prune = shared.pruning && !above;
    const SightTree& sight = shared.sight;
    SightStack& stack = scratch.stack;
    BlockSight blocks{shared, scratch, positions, counts, {}};
    const bool useBlocks = shared.blockLimits.usable;

    uint16_t active[LIGHTMAP_PATCHES];
    int activeCount = 0;
    bool settledNow[LIGHTMAP_PATCHES] = {};
    uint8_t known[LIGHTMAP_PATCHES];
    // Shots waiting for their single test, and the test's segments.
    WaitingShot packet[SIGHT_LANES];
    Vector3 packetFrom[SIGHT_LANES];
    Vector3 packetTo[SIGHT_LANES];
    const bool usePackets = shared.packets;
    // The active list is the receiving patches not yet settled for the
    // shots still to come. It is built again only when that can change
    // other than by a shot: when the receiving patches change (after the
    // face's own bounce) or the signs of the remaining shots do. Between
    // those, a patch's colour changes only by its own shots, which drop it
    // from the list when they settle it (below), so the list kept is the
    // list that building it again would give.
    bool activeStale = true;
    uint8_t activeSigns = 0;
    bool allReceiving = false;
    for (const Incoming* entry = incoming; entry != incomingEnd; ++entry) {
        for (uint32_t f = entry->firstFace; f < entry->endFace; ++f) {
            if (receiver.ownShot != NO_SHOT && f >= receiver.ownShot) {
                // The bounce marks the shooting face's patches for its own
                // shot and clears every intensity after it.
                if (f == receiver.ownShot) continue;
                if (!allReceiving) {
                    std::fill(std::begin(receiving), std::end(receiving), true);
                    allReceiving = true;
                    activeStale = true;
                }
            }
            const ShotFace& face = shared.plan.faces[f];
            const uint8_t signs = shared.suffixSigns[f];
            if (activeStale || signs != activeSigns) {
                activeCount = 0;
                for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
                    if (!receiving[t]) continue;
                    if (prune && Settled(colour[0][t], signs, 0) && Settled(colour[1][t], signs, 1) &&
                        Settled(colour[2][t], signs, 2)) {
                        continue;
                    }
                    active[activeCount++] = static_cast<uint16_t>(t);
                }
                activeStale = false;
                activeSigns = signs;
            }
            if (activeCount == 0) continue;

            const bool gridSource = face.patchCount == static_cast<uint32_t>(LIGHTMAP_PATCHES);
            if (useBlocks && gridSource) {
                BeginGroup(blocks, {&shared.patches[face.firstPatch], true});
                // A whole emitting face against the whole receiving face is
                // worth one descent at once: when every one of its tests is
                // blocked, none of its shots adds anything, and the face is
                // left out (with pruning; without, every test is counted).
                if (prune && DecideRoot(blocks) == BlockAnswer::Blocked) {
                    ++counts.blockSkippedFaces;
                    continue;
                }
            }
            for (uint32_t p = face.firstPatch; p < face.firstPatch + face.patchCount; ++p) {
                const PreparedPatch& source = shared.patches[p];
                const int sourceIndex = static_cast<int>(p - face.firstPatch);
                if (useBlocks && !gridSource) {
                    BeginGroup(blocks, {&source, false});
                    const BlockPair& root = blocks.scratch.pairs.front();
                    if (prune && root.decided && root.answer == BlockAnswer::Blocked) {
                        ++counts.blockSkippedFaces;
                        continue;
                    }
                }
                // The source behind the receiving face lights none of its patches.
                if (PlaneDistance(receiver.plane, source.position) < 0.0f) continue;
                if (prune && LowerDistance2(receiver.low, receiver.high, source.position) >=
                                 source.zeroDistance2) {
                    continue;
                }
                const Vector3 s = source.position;
                // First the arithmetic of every receiving patch the shot can
                // change, then the decisions: the divisions of the factors
                // run back to back without branches between them. The same
                // float and double operations on the same operands as one
                // patch after the other, so the same factors.
                // What the bundles decided so far for this source patch: a
                // test's answer does not depend on when it is asked, so a
                // bundle once decided answers for the rest of the group.
                // A receiving patch whose test is known blocked gets nothing
                // from this shot, whatever its factor: it is left out before
                // the factor is worked out (with pruning; without, every
                // pair takes the full path).
                const bool useKnown = prune && useBlocks && gridSource;
                if (useKnown) KnownAnswers(blocks, sourceIndex / LIGHTMAP_SIZE, sourceIndex % LIGHTMAP_SIZE, known);
                uint16_t candidates[LIGHTMAP_PATCHES];
                float r2s[LIGHTMAP_PATCHES];
                float factors[LIGHTMAP_PATCHES];
                int candidateCount = 0;
                int inFront = 0;
                for (int i = 0; i < activeCount; ++i) {
                    const int t = active[i];
                    const Vector3 target = positions[t];
                    // Points on the source plane count as in front.
                    if (PlaneDistance(source.plane, target) < 0.0f) continue;
                    ++inFront;
                    if (useKnown && known[t] == KNOWN_BLOCKED) {
                        ++counts.blockDecidedTests;
                        continue;
                    }
                    const float dx = target.x - s.x;
                    const float dy = target.y - s.y;
                    const float dz = target.z - s.z;
                    const float r2 = dx * dx + dy * dy + dz * dz;
                    if (prune && r2 >= source.zeroDistance2) continue;
                    candidates[candidateCount] = static_cast<uint16_t>(t);
                    r2s[candidateCount] = r2;
                    ++candidateCount;
                }
                counts.receiverPatches += static_cast<uint64_t>(inFront);
                for (int j = 0; j < candidateCount; ++j) {
                    factors[j] = Factor(source.intensityArea, source.area, r2s[j]);
                }
                bool anySettled = false;
                // A clear shot adds to its receiving patch (once per copy of
                // the receiving leaf in the visible list).
                auto receive = [&](int t, const int32_t scaled[3], const int32_t next[3]) {
                    for (uint32_t copy = 0; copy < entry->copies; ++copy) {
                        bool changed = false;
                        for (int k = 0; k < 3; ++k) {
                            const int32_t sum = copy == 0 ? next[k] : CappedSum(colour[k][t], scaled[k]);
                            changed = changed || sum != colour[k][t];
                            colour[k][t] = sum;
                        }
                        if (changed) ++counts.changingContributions;
                    }
                    if (prune && Settled(colour[0][t], signs, 0) && Settled(colour[1][t], signs, 1) &&
                        Settled(colour[2][t], signs, 2)) {
                        // The rest of this face's shots come later in the
                        // order, so the suffix signs still hold for them.
                        settledNow[t] = true;
                        anySettled = true;
                    }
                };
                // The single tests of this shot are made in packets: each
                // receiving patch takes this shot once, so a patch's shot
                // may wait for its test while others go on. A bundle that
                // waits for answers of tests in the packet makes the packet
                // first (see AskBlocks), so every bundle is decided as if
                // each test had been made when it was asked. The packet's
                // tests begin where every test of the group begins.
                const int32_t packetStart = useBlocks ? blocks.start : sight.root;
                int packetCount = 0;
                auto makePacket = [&] {
                    if (packetCount == 0) return;
                    const uint32_t answers =
                        LineOfSightPacket(sight, packetStart, packetFrom, packetTo, packetCount, stack);
                    for (int i = 0; i < packetCount; ++i) {
                        const WaitingShot& shot = packet[i];
                        const bool clear = (answers >> i & 1u) != 0;
                        if (shot.waiting >= 0) {
                            BlockPair& pair = blocks.scratch.pairs[static_cast<size_t>(shot.waiting)];
                            --pair.unseen;
                        }
                        NoteSingle(blocks, shot.waiting, clear);
                        if (clear) receive(shot.t, shot.scaled, shot.next);
                    }
                    packetCount = 0;
                };
                for (int j = 0; j < candidateCount; ++j) {
                    const int t = candidates[j];
                    const float factor = factors[j];
                    int32_t scaled[3];
                    int32_t next[3];
                    bool changes = false;
                    const double wideFactor = static_cast<double>(factor);
#pragma GCC unroll 3
                    for (int k = 0; k < 3; ++k) {
                        scaled[k] = ScaledWide(source.wideChannels[k], wideFactor);
                        next[k] = CappedSum(colour[k][t], scaled[k]);
                        changes |= next[k] != colour[k][t];
                    }
                    if (prune && !changes) continue;
                    const Vector3 target = positions[t];
                    BlockAnswer answer = BlockAnswer::Unknown;
                    int32_t start = blocks.start;
                    int32_t waiting = -1;
                    if (useKnown && known[t] == KNOWN_CLEAR) {
                        ++counts.blockDecidedTests;
                        answer = BlockAnswer::Clear;
                    } else if (useKnown && known[t] == KNOWN_SINGLE) {
                        // Unknown, with no bundle waiting for it.
                    } else if (useBlocks) {
                        answer = gridSource ? AskBlocks(blocks, sourceIndex / LIGHTMAP_SIZE,
                                                       sourceIndex % LIGHTMAP_SIZE, t, start, waiting, makePacket)
                                           : AskBlocks(blocks, 0, 0, t, start, waiting, makePacket);
                    }
                    if (answer == BlockAnswer::Unknown) {
                        ++counts.lineOfSightTests;
                        if (usePackets) {
                            WaitingShot& shot = packet[packetCount];
                            shot.t = static_cast<uint16_t>(t);
                            shot.waiting = waiting;
                            for (int k = 0; k < 3; ++k) {
                                shot.scaled[k] = scaled[k];
                                shot.next[k] = next[k];
                            }
                            if (waiting >= 0) ++blocks.scratch.pairs[static_cast<size_t>(waiting)].unseen;
                            packetFrom[packetCount] = s;
                            packetTo[packetCount] = target;
                            if (++packetCount == SIGHT_LANES) makePacket();
                            continue;
                        }
                        const bool clear = useBlocks ? LineOfSightFrom(sight, start, s, target, stack)
                                                     : LineOfSight(sight, s, target, stack);
                        NoteSingle(blocks, waiting, clear);
                        if (clear) receive(t, scaled, next);
                        continue;
                    }
                    if (answer == BlockAnswer::Clear) receive(t, scaled, next);
                }
                makePacket();
                if (anySettled) {
                    int kept = 0;
                    for (int i = 0; i < activeCount; ++i) {
                        const int t = active[i];
                        if (settledNow[t]) {
                            settledNow[t] = false;
                        } else {
                            active[kept++] = static_cast<uint16_t>(t);
                        }
                    }
                    activeCount = kept;
                }
            }
        }
    }

    for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
        LightValue& light = patches[t].light;
        light.red = colour[0][t];
        light.green = colour[1][t];
        light.blue = colour[2][t];
    }
}

}  // namespace

void RunShots(const BspNode* tree, ShotPlan& plan, const LightingOptions& options) {
    const SightTree sight = BuildSightTree(tree);

    std::vector<PreparedPatch> prepared(plan.patches.size());
    for (const ShotFace& face : plan.faces) {
        for (uint32_t p = face.firstPatch; p < face.firstPatch + face.patchCount; ++p) {
            const ShotPatch& patch = plan.patches[p];
            PreparedPatch& out = prepared[p];
            out.position = patch.position;
            out.channels[0] = patch.light.red;
            out.channels[1] = patch.light.green;
            out.channels[2] = patch.light.blue;
            for (int k = 0; k < 3; ++k) out.wideChannels[k] = static_cast<double>(out.channels[k]);
            out.area = static_cast<double>(patch.area);
            out.intensityArea = static_cast<double>(patch.light.intensity) * out.area;
            out.zeroDistance2 = ZeroDistance2(patch);
            out.plane = Plane::FromPointNormal(patch.position, face.map->normal);
        }
    }
    // Signs of every shot from face f on: what a receiver can still get.
    std::vector<uint8_t> suffixSigns(plan.faces.size() + 1, ALL_SIGNS);
    for (size_t f = plan.faces.size(); f-- > 0;) {
        uint8_t signs = suffixSigns[f + 1];
        const ShotFace& face = plan.faces[f];
        for (uint32_t p = face.firstPatch; p < face.firstPatch + face.patchCount; ++p) {
            signs &= ShotSigns(plan.patches[p].light);
        }
        suffixSigns[f] = signs;
    }

    std::unordered_map<const LightMap*, uint32_t> ownShots;
    if (plan.ownShotMarks) {
        for (size_t f = 0; f < plan.faces.size(); ++f) {
            ownShots.emplace(plan.faces[f].map, static_cast<uint32_t>(f));
        }
    }

    // Receiving leaves and faces, numbered as the shots first reach them.
    std::vector<ReceiverFace> receivers;
    std::vector<std::pair<uint32_t, uint32_t>> leafFaces;  // receivers [first, end) of a leaf
    std::vector<std::vector<Incoming>> incoming;
    std::unordered_map<const BspNode*, int64_t> leafIndex;  // -1: nothing to receive
    auto indexOf = [&](BspNode* leaf) -> int64_t {
        const auto found = leafIndex.find(leaf);
        if (found != leafIndex.end()) return found->second;
        const uint32_t first = static_cast<uint32_t>(receivers.size());
        for (LightMap& map : leaf->lightMaps) {
            if (!HasPatchGrid(map)) continue;
            ReceiverFace face;
            face.map = &map;
            face.leaf = static_cast<uint32_t>(leafFaces.size());
            const auto own = ownShots.find(&map);
            face.ownShot = own == ownShots.end() ? NO_SHOT : own->second;
            // Plane and box: filled in below, one face per task.
            receivers.push_back(face);
        }
        int64_t index = -1;
        if (receivers.size() > first) {
            index = static_cast<int64_t>(leafFaces.size());
            leafFaces.emplace_back(first, static_cast<uint32_t>(receivers.size()));
            incoming.emplace_back();
        }
        leafIndex.emplace(leaf, index);
        return index;
    };

    // Work per plan leaf, to cut the run into rounds of similar size.
    std::vector<uint64_t> work(plan.leaves.size(), 0);
    {
        std::vector<uint32_t> copies;
        std::vector<uint32_t> touched;
        for (size_t l = 0; l < plan.leaves.size(); ++l) {
            const ShotLeaf& leaf = plan.leaves[l];
            if (leaf.firstFace == leaf.endFace || !leaf.visibleLeaves) continue;
            touched.clear();
            for (BspNode* visible : *leaf.visibleLeaves) {
                if (!visible) continue;
                const int64_t index = indexOf(visible);
                if (index < 0) continue;
                if (copies.size() <= static_cast<size_t>(index)) copies.resize(static_cast<size_t>(index) + 1, 0);
                if (copies[static_cast<size_t>(index)]++ == 0) touched.push_back(static_cast<uint32_t>(index));
            }
            uint64_t patchCount = 0;
            for (uint32_t f = leaf.firstFace; f < leaf.endFace; ++f) patchCount += plan.faces[f].patchCount;
            for (const uint32_t index : touched) {
                incoming[index].push_back({leaf.firstFace, leaf.endFace, copies[index]});
                const auto [first, end] = leafFaces[index];
                work[l] += patchCount * (end - first) * LIGHTMAP_PATCHES;
                copies[index] = 0;
            }
        }
    }

    // Rounds: consecutive plan leaves. Each round lights every receiving
    // face with the round's shots; the steps of its leaves follow it.
    constexpr uint64_t ROUNDS = 32;
    uint64_t total = 0;
    for (const uint64_t w : work) total += w;
    const uint64_t roundWork = std::max<uint64_t>(1, total / ROUNDS);

    std::unique_ptr<tbb::task_arena> arena;
    if (options.threads > 0) arena = std::make_unique<tbb::task_arena>(options.threads);
    auto runParallel = [&](auto&& work) {
        if (arena) {
            arena->execute(work);
        } else {
            work();
        }
    };

    // The largest coordinate magnitude of a centre (infinite when one is
    // not finite), for the error allowances of the block descents.
    auto coordinateBound = [](const Vector3& p) {
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) {
            return std::numeric_limits<double>::infinity();
        }
        return std::max({std::fabs(static_cast<double>(p.x)), std::fabs(static_cast<double>(p.y)),
                         std::fabs(static_cast<double>(p.z))});
    };
    // A grid's deviation, infinite when it is not a number (a centre that
    // is not finite bounds nothing).
    auto deviationOf = [](double deviation) {
        return deviation >= 0.0 ? deviation : std::numeric_limits<double>::infinity();
    };

    // The receiving faces' planes and boxes, and per face what the block
    // allowances need: the faces are independent, so one task each.
    std::vector<double> receiverBound(receivers.size(), 0.0);
    std::vector<double> receiverDeviation(receivers.size(), 0.0);
    runParallel([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, receivers.size()), [&](const tbb::blocked_range<size_t>& range) {
            for (size_t r = range.begin(); r != range.end(); ++r) {
                ReceiverFace& face = receivers[r];
                const LightMap& map = *face.map;
                face.plane = Plane::FromPointNormal(map.patches[0].position, map.normal);
                const float inf = std::numeric_limits<float>::infinity();
                face.low = {inf, inf, inf};
                face.high = {-inf, -inf, -inf};
                bool finite = true;
                double bound = 0.0;
                for (int t = 0; t < LIGHTMAP_PATCHES; ++t) {
                    const Vector3 p = map.patches[static_cast<size_t>(t)].position;
                    finite = finite && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
                    face.low = {std::min(face.low.x, p.x), std::min(face.low.y, p.y), std::min(face.low.z, p.z)};
                    face.high = {std::max(face.high.x, p.x), std::max(face.high.y, p.y),
                                 std::max(face.high.z, p.z)};
                    bound = std::max(bound, coordinateBound(p));
                }
                // A centre that is not a number bounds nothing: the box then
                // covers all space and gives the bound 0.
                if (!finite) {
                    face.low = {-inf, -inf, -inf};
                    face.high = {inf, inf, inf};
                }
                receiverBound[r] = bound;
                if (options.blocks) {
                    receiverDeviation[r] = deviationOf(
                        GridDeviation([&](int u, int v) { return map.PatchAt(u, v)->position; }));
                }
            }
        });
    });

    // The error allowances of the block descents: from the largest
    // coordinate of every centre that takes part and the largest distance
    // of a centre from its block's corner hull, over every grid.
    BlockLimits blockLimits;
    if (options.blocks) {
        double bound = 0.0;
        double deviation = 0.0;
        for (const PreparedPatch& patch : prepared) bound = std::max(bound, coordinateBound(patch.position));
        for (const double b : receiverBound) bound = std::max(bound, b);
        for (const ShotFace& face : plan.faces) {
            if (face.patchCount != static_cast<uint32_t>(LIGHTMAP_PATCHES)) continue;
            const PreparedPatch* first = &prepared[face.firstPatch];
            deviation = std::max(deviation, deviationOf(GridDeviation([&](int u, int v) {
                                     return first[u * LIGHTMAP_SIZE + v].position;
                                 })));
        }
        for (const double d : receiverDeviation) deviation = std::max(deviation, d);
        blockLimits = ComputeBlockLimits(sight, bound, deviation);
    }

    std::atomic<uint64_t> receiverPatches{0};
    std::atomic<uint64_t> lineOfSightTests{0};
    std::atomic<uint64_t> changingContributions{0};
    std::atomic<uint64_t> blockTests{0};
    std::atomic<uint64_t> blockDecidedTests{0};
    std::atomic<uint64_t> blockSkippedFaces{0};
    std::atomic<uint64_t> probeTests{0};
    const int smallestPairs =
        WidestSightWidth() != SightWidth::One ? BLOCK_SMALLEST_PAIRS_WIDE : BLOCK_SMALLEST_PAIRS_ONE_BY_ONE;
    const Shared shared{plan,        sight,           prepared, suffixSigns, options.pruning,
                        blockLimits, options.packets, smallestPairs};
    tbb::enumerable_thread_specific<ThreadScratch> scratches([&] {
        ThreadScratch scratch;
        PrepareSightStack(sight, scratch.stack);
        if (blockLimits.usable) PrepareBlockScratch(sight, scratch.block);
        return scratch;
    });

    std::vector<size_t> cursor(incoming.size(), 0);
    struct Task {
        uint32_t receiver;
        uint32_t firstEntry;
        uint32_t endEntry;
        uint64_t shots;  // source patches it takes: the estimate of its cost
    };
    // Source patches of the plan faces before face f.
    std::vector<uint64_t> patchesBefore(plan.faces.size() + 1, 0);
    for (size_t f = 0; f < plan.faces.size(); ++f) patchesBefore[f + 1] = patchesBefore[f] + plan.faces[f].patchCount;
    std::vector<Task> tasks;

    auto lightRound = [&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, tasks.size(), 1),
            [&](const tbb::blocked_range<size_t>& range) {
                ThreadScratch& scratch = scratches.local();
                Counts counts;
                for (size_t i = range.begin(); i != range.end(); ++i) {
                    const Task& task = tasks[i];
                    const ReceiverFace& receiver = receivers[task.receiver];
                    const std::vector<Incoming>& list = incoming[receiver.leaf];
                    LightReceiver(shared, receiver, list.data() + task.firstEntry, list.data() + task.endEntry,
                                  scratch, counts);
                }
                receiverPatches += counts.receiverPatches;
                lineOfSightTests += counts.lineOfSightTests;
                changingContributions += counts.changingContributions;
                blockTests += counts.blockTests;
                blockDecidedTests += counts.blockDecidedTests;
                blockSkippedFaces += counts.blockSkippedFaces;
                probeTests += counts.probeTests;
            },
            tbb::simple_partitioner());
    };

    size_t leafBegin = 0;
    while (leafBegin < plan.leaves.size()) {
        size_t leafEnd = leafBegin;
        uint64_t roundTotal = 0;
        while (leafEnd < plan.leaves.size() && (roundTotal < roundWork || leafEnd == leafBegin)) {
            roundTotal += work[leafEnd];
            ++leafEnd;
        }
        const uint32_t faceEnd = plan.leaves[leafEnd - 1].endFace;

        tasks.clear();
        for (size_t l = 0; l < incoming.size(); ++l) {
            const size_t first = cursor[l];
            size_t end = first;
            while (end < incoming[l].size() && incoming[l][end].firstFace < faceEnd) ++end;
            cursor[l] = end;
            if (end == first) continue;
            uint64_t shots = 0;
            for (size_t e = first; e < end; ++e) {
                shots += patchesBefore[incoming[l][e].endFace] - patchesBefore[incoming[l][e].firstFace];
            }
            for (uint32_t r = leafFaces[l].first; r < leafFaces[l].second; ++r) {
                tasks.push_back({r, static_cast<uint32_t>(first), static_cast<uint32_t>(end), shots});
            }
        }
        // The costliest receivers first, so that no long one starts last
        // and keeps a thread busy alone at the end of the round. (The order
        // of the receiving faces changes nothing in their light.)
        std::stable_sort(tasks.begin(), tasks.end(),
                         [](const Task& a, const Task& b) { return a.shots > b.shots; });
        if (!tasks.empty()) runParallel(lightRound);

        if (plan.ownShotMarks) {
            // After its own shot a bouncing face's patches have intensity 0.
            for (uint32_t f = plan.leaves[leafBegin].firstFace; f < faceEnd; ++f) {
                for (Patch& patch : plan.faces[f].map->patches) patch.light.intensity = 0;
            }
        }
        for (size_t l = leafBegin; l < leafEnd; ++l) CurrentSink().Step();
        leafBegin = leafEnd;
    }

    if (options.stats) {
        options.stats->emittingPatches += plan.patches.size();
        options.stats->receiverPatches += receiverPatches.load();
        options.stats->lineOfSightTests += lineOfSightTests.load();
        options.stats->changingContributions += changingContributions.load();
        options.stats->blockTests += blockTests.load();
        options.stats->blockDecidedTests += blockDecidedTests.load();
        options.stats->blockSkippedFaces += blockSkippedFaces.load();
        options.stats->probeTests += probeTests.load();
    }
}

}  // namespace vexra
