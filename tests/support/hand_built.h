// Levels built by hand: faces, planes and box brushes in a map's tables,
// trees of leaves and nodes, the tables the writer needs, and the compiled
// file's bytes for such a level with little-endian access to them.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bsp/bsp_tree.h"
#include "mapinput/map_data.h"

namespace vexra::test {

inline Polygon MakePolygon(std::vector<Vector3> vertices, int32_t texture = 0, int32_t texInfo = 0) {
    Polygon polygon;
    polygon.vertices = std::move(vertices);
    polygon.textureIndex = texture;
    polygon.texInfoIndex = texInfo;
    return polygon;
}

// A small triangle near (x, 0, 0); distinct x values give distinct vertices.
inline Polygon Triangle(float x) { return MakePolygon({{x, 1, 0}, {x, 0, 1}, {x, 0, 0}}); }

// ---------------------------------------------------------------------------
// Map data: faces in the loader's list, box brushes

// The entry of a plane in the map's table, added when it is new (exact
// comparison, as the loader's tables do).
inline int32_t PlaneEntryOf(MapData& map, const Plane& plane) {
    std::vector<PlaneEntry>& entries = map.planes.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Plane& p = entries[i].plane;
        if (p.d == plane.d && p.normal.x == plane.normal.x && p.normal.y == plane.normal.y &&
            p.normal.z == plane.normal.z) {
            return static_cast<int32_t>(i);
        }
    }
    PlaneEntry entry;
    entry.plane = plane;
    entry.index = static_cast<int32_t>(entries.size());
    entries.push_back(entry);
    return entry.index;
}

// Puts a face at the head of the map's list, as the loader does.
inline void AddFace(MapData& map, Polygon polygon, const Plane& plane, int32_t texture = 0) {
    Face face;
    face.polygon = std::move(polygon);
    face.polygon.textureIndex = texture;
    face.plane = PlaneEntryOf(map, plane);
    face.texture = texture;
    map.faces.push_front(std::move(face));
}

inline float Component(Vector3 v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The face of an axis-aligned box on side `axis` (0 x, 1 y, 2 z) at `value`,
// spanning the box's extent on the other two axes, wound so that its first
// three vertices give the outward normal (+axis when `positive`).
inline Polygon BoxSide(Vector3 lo, Vector3 hi, int axis, bool positive) {
    const int u = (axis + 1) % 3;
    const int v = (axis + 2) % 3;
    auto point = [&](float a, float b) {
        float c[3];
        c[axis] = Component(positive ? hi : lo, axis);
        c[u] = a;
        c[v] = b;
        return Vector3(c[0], c[1], c[2]);
    };
    const float u0 = Component(lo, u), u1 = Component(hi, u);
    const float v0 = Component(lo, v), v1 = Component(hi, v);
    // (u, v) in cyclic order after the axis: counter-clockwise about +axis.
    std::vector<Vector3> corners = {point(u0, v0), point(u1, v0), point(u1, v1), point(u0, v1)};
    if (!positive) corners = {corners[3], corners[2], corners[1], corners[0]};
    return MakePolygon(std::move(corners));
}

inline Plane BoxSidePlane(Vector3 lo, Vector3 hi, int axis, bool positive) {
    float n[3] = {0, 0, 0};
    n[axis] = positive ? 1.0f : -1.0f;
    const float value = Component(positive ? hi : lo, axis);
    return Plane(n[0], n[1], n[2], positive ? -value : value);
}

// A box brush: six outward faces, in the loader's list order (the last side
// read first). Sides are read -x, +x, -y, +y, -z, +z.
inline void AddBox(MapData& map, Vector3 lo, Vector3 hi, int32_t texture = 0) {
    for (int axis = 0; axis < 3; ++axis) {
        for (bool positive : {false, true}) {
            AddFace(map, BoxSide(lo, hi, axis, positive), BoxSidePlane(lo, hi, axis, positive), texture);
        }
    }
}

struct Box {
    Vector3 lo;
    Vector3 hi;
};

// The walls of a sealed room whose inside is lo..hi, each `thickness`
// thick, touching only: floor, ceiling, west (-x), east, south (-z), north.
inline std::vector<Box> RoomWalls(Vector3 lo, Vector3 hi, float thickness) {
    const float t = thickness;
    return {
        {{lo.x - t, lo.y - t, lo.z - t}, {hi.x + t, lo.y, hi.z + t}},
        {{lo.x - t, hi.y, lo.z - t}, {hi.x + t, hi.y + t, hi.z + t}},
        {{lo.x - t, lo.y, lo.z - t}, {lo.x, hi.y, hi.z + t}},
        {{hi.x, lo.y, lo.z - t}, {hi.x + t, hi.y, hi.z + t}},
        {{lo.x, lo.y, lo.z - t}, {hi.x, hi.y, lo.z}},
        {{lo.x, lo.y, hi.z}, {hi.x, hi.y, hi.z + t}},
    };
}

inline MapData MapOfBoxes(const std::vector<Box>& boxes) {
    MapData map;
    for (const Box& box : boxes) AddBox(map, box.lo, box.hi);
    return map;
}

inline std::vector<Plane> PlaneArray(const MapData& map) {
    std::vector<Plane> planes;
    for (const PlaneEntry& entry : map.planes.entries) planes.push_back(entry.plane);
    return planes;
}

inline void AddTexture(MapData& map, const std::string& name) {
    TextureEntry entry;
    entry.name = name;
    entry.index = static_cast<int32_t>(map.textures.entries.size());
    map.textures.entries.push_back(entry);
    map.textureCount = static_cast<int32_t>(map.textures.entries.size());
}

inline void AddTexInfo(MapData& map, const TexInfo& value) {
    TexInfoEntry entry;
    entry.value = value;
    entry.index = static_cast<int32_t>(map.texInfos.entries.size());
    map.texInfos.entries.push_back(entry);
    map.texInfoCount = static_cast<int32_t>(map.texInfos.entries.size());
}

// One texture "WALL" and one texture-axis record: enough for faces that use
// index 0 of both.
inline MapData SimpleMap() {
    MapData map;
    AddTexture(map, "WALL");
    TexInfo axes;
    axes.uAxis = {1, 0, 0};
    axes.vAxis = {0, 0, -1};
    axes.uScale = 1;
    axes.vScale = 1;
    AddTexInfo(map, axes);
    return map;
}

// ---------------------------------------------------------------------------
// Trees

inline std::unique_ptr<BspNode> Leaf(std::vector<Polygon> faces, bool reached = true) {
    auto leaf = std::make_unique<BspNode>();
    leaf->faces = std::move(faces);
    leaf->reached = reached;
    return leaf;
}

// An interior node with the plane (d, normal) given; either child may be null.
inline std::unique_ptr<BspNode> Node(float d, Vector3 normal, std::unique_ptr<BspNode> back,
                                     std::unique_ptr<BspNode> front) {
    auto node = std::make_unique<BspNode>();
    node->plane.d = d;
    node->plane.normal = normal;
    if (back) back->parent = node.get();
    if (front) front->parent = node.get();
    node->back = std::move(back);
    node->front = std::move(front);
    return node;
}

// A comb of n reached leaves: node i has leaf i as its back child and node
// i + 1 as its front child; the last node holds leaves n - 1 and n. The
// in-order walk meets the leaves in the order 1..n; leaf k has one triangle
// at x = k (at x = 1 for all when sharedTriangle). n = 1 is a single root
// leaf.
inline std::unique_ptr<BspNode> Comb(int n, std::vector<BspNode*>* leaves = nullptr,
                                     bool sharedTriangle = false) {
    std::vector<std::unique_ptr<BspNode>> made;
    for (int k = 1; k <= n; ++k)
        made.push_back(Leaf({Triangle(sharedTriangle ? 1.0f : static_cast<float>(k))}));
    if (leaves)
        for (auto& leaf : made) leaves->push_back(leaf.get());
    std::unique_ptr<BspNode> tail = std::move(made.back());
    for (int k = n - 1; k >= 1; --k)
        tail = Node(static_cast<float>(k), {1, 0, 0}, std::move(made[static_cast<size_t>(k - 1)]),
                    std::move(tail));
    return tail;
}

// Comb(3) with visible sets: leaves 1 and 3 see each other, leaf 2 sees
// itself only; leaf 3 holds a second face, a square at x = 3.
inline std::unique_ptr<BspNode> ThreeLeafLevel(std::vector<BspNode*>& leaves) {
    auto root = Comb(3, &leaves);
    leaves[0]->visibleLeaves = {leaves[0], leaves[2]};
    leaves[1]->visibleLeaves = {leaves[1]};
    leaves[2]->visibleLeaves = {leaves[2], leaves[0]};
    leaves[2]->faces.push_back(MakePolygon({{3, 5, 5}, {3, 6, 5}, {3, 6, 6}, {3, 5, 6}}));
    return root;
}

// ---------------------------------------------------------------------------
// The compiled file's bytes

// The file's bytes for a tree and map, as the writer builds them; a failure
// of the build fails the test.
std::vector<uint8_t> Compile(BspNode* root, const MapData& map);

inline int32_t I32(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<int32_t>(static_cast<uint32_t>(bytes.at(at)) | (static_cast<uint32_t>(bytes.at(at + 1)) << 8) |
                                (static_cast<uint32_t>(bytes.at(at + 2)) << 16) |
                                (static_cast<uint32_t>(bytes.at(at + 3)) << 24));
}

inline float F32(const std::vector<uint8_t>& bytes, size_t at) {
    return std::bit_cast<float>(static_cast<uint32_t>(I32(bytes, at)));
}

inline void PutI32(std::vector<uint8_t>& bytes, size_t at, int32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

// Offset and length of lump k from the header of a file's bytes.
inline int32_t LumpOffset(const std::vector<uint8_t>& bytes, int k) { return I32(bytes, 4 + 8 * static_cast<size_t>(k)); }
inline int32_t LumpLength(const std::vector<uint8_t>& bytes, int k) { return I32(bytes, 8 + 8 * static_cast<size_t>(k)); }

}  // namespace vexra::test
