// The receiving loop: one receiving face takes the shots into its leaf in
// the walk's order, on its own, whatever thread it runs on (LightReceiver).
// Start with the argument below. The rules by which the loop skips work
// are argued in light_transfer_pruning.cpp; the bundles that decide its
// sight tests are in light_transfer_blocks.h.
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/progress_sink.h"
#include "radiosity/light_transfer_blocks.h"
#include "radiosity/light_transfer_internal.h"
#include "radiosity/sight_tree.h"

namespace vexra::light_transfer {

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
// A stop asked for by the front end ends the walk between two shooting
// faces: there no test waits in a packet and no bundle waits for answers
// (each source group starts afresh), so nothing is left half done. The
// face's light is then incomplete, and the compile throws it away.

namespace {

// A shot whose single test waits in a packet.
struct WaitingShot {
    uint16_t t;
    int32_t waiting;  // the bundle that takes the test's answer, or -1
    int32_t scaled[3];
    int32_t next[3];
};

}  // namespace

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
    const ProgressSink& sink = CurrentSink();
    bool stopped = false;
    for (const Incoming* entry = incoming; entry != incomingEnd && !stopped; ++entry) {
        for (uint32_t f = entry->firstFace; f < entry->endFace; ++f) {
            if (sink.StopRequested()) {
                stopped = true;
                break;
            }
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

}  // namespace vexra::light_transfer
