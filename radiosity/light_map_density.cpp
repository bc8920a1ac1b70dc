// Light-map density: the faces of the reached leaves cut into pieces of at
// most a given size along their texture axes, each of which then gets a
// light map of its own.
//
// Why after the visible sets and not before the tree: an opening between
// two leaves is shut only where one face covers it whole, so faces cut
// before the tree would leave openings under the seams, and the flood
// would leak through walls. Cut here, the pieces change nothing the tree,
// the portals, the flood or the visible sets decided; they only give the
// light maps and the written faces a finer grid.
#include "radiosity/entity_lights.h"

#include <vector>

#include "mapinput/face_subdivision.h"

namespace vexra {

int32_t SubdivideLeafFaces(BspNode* root, const TexInfoTable& texInfos, float size) {
    if (!(size > 0.0f)) return 0;
    // Texture axes by their number, as the faces refer to them.
    std::vector<const TexInfo*> axes;
    for (const TexInfoEntry& entry : texInfos.entries) {
        if (entry.index < 0) continue;
        if (axes.size() <= static_cast<size_t>(entry.index)) axes.resize(static_cast<size_t>(entry.index) + 1, nullptr);
        axes[static_cast<size_t>(entry.index)] = &entry.value;
    }
    int32_t added = 0;
    std::vector<Polygon> pieces;
    WalkInOrder(root, [&](BspNode& node) {
        if (!node.IsLeaf() || !node.reached) return;
        pieces.clear();
        for (const Polygon& face : node.faces) {
            const int32_t index = face.texInfoIndex;
            if (index < 0 || static_cast<size_t>(index) >= axes.size() || !axes[static_cast<size_t>(index)]) {
                pieces.push_back(face);
                continue;
            }
            SubdividePolygon(face, *axes[static_cast<size_t>(index)], size, pieces);
        }
        added += static_cast<int32_t>(pieces.size() - node.faces.size());
        node.faces.swap(pieces);
    });
    return added;
}

}  // namespace vexra
