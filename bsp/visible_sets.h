// Potentially visible sets: for every reached leaf, the leaves a sight line
// from it can enter through a chain of portals.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/parallel.h"
#include "base/work_share.h"
#include "bsp/bsp_tree.h"

namespace vexra {

// How the visible sets are computed.
enum class VisMode {
    Exact,  // every chain of portals that keeps a sight window open
    Beam,   // every leaf a straight sight line can reach, by beams of sight lines
    Fast,   // a cheap superset of the exact sets, for draft compiles
};

// The mode a front end's --vis names ("exact", "beam" or "fast"); exact for
// any other name (the front ends check the name first).
VisMode VisModeNamed(std::string_view name);
// The name of a mode as the front ends spell it.
std::string_view VisModeName(VisMode mode);

// Work counts of the search, for benchmarks.
struct VisibilityStats {
    uint64_t chainSteps = 0;    // leaves entered along chains
    uint64_t windowsBuilt = 0;  // sight windows built
};

struct VisibilityOptions {
    int threads = 0;  // 0: every core
    VisMode mode = VisMode::Exact;
    VisibilityStats* stats = nullptr;  // filled when given
    // The processes of a compile run on several machines; null: this one
    // alone. The sets are the same either way.
    WorkShare* share = nullptr;
};

// Pre-order over the tree (node, front, back): every reached leaf gets its
// set, one Step each.
void BuildVisibleSets(BspNode* root);
void BuildVisibleSets(BspNode* root, const VisibilityOptions& options);

}  // namespace vexra
