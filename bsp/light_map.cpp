/*
 * Looks up a light map's patches by grid position and frees them.
 */
#include "bsp/light_map.h"

#include <cstdint>

namespace vexra {

Patch* LightMap::PatchAt(int u, int v) {
    // The const overload does the bounds check for both.
    return const_cast<Patch*>(static_cast<const LightMap&>(*this).PatchAt(u, v));
}

const Patch* LightMap::PatchAt(int u, int v) const {
    // Only the combined index is checked: (16, 0) is patch (0, 1).
    const int64_t index = static_cast<int64_t>(v) * LIGHTMAP_SIZE + u;
    if (patches.empty() || index < 0 || index >= static_cast<int64_t>(patches.size())) {
        return nullptr;
    }
    return &patches[static_cast<size_t>(index)];
}

// Swapping with an empty temporary frees the memory, which clear() would keep; pointers from
// PatchAt then dangle.
void LightMap::Release() { std::vector<Patch>().swap(patches); }

}  // namespace vexra
