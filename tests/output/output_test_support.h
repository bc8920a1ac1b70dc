// Hand-built trees, a recording sink, scratch folders and little-endian
// byte access for the compiled map tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/progress_sink.h"
#include "bsp/bsp_tree.h"
#include "mapinput/map_data.h"
#include "output/compiled_map.h"

namespace vexra::test {

inline Polygon Face(std::vector<Vector3> vertices, int32_t texture = 0, int32_t texInfo = 0) {
    Polygon polygon;
    polygon.vertices = std::move(vertices);
    polygon.textureIndex = texture;
    polygon.texInfoIndex = texInfo;
    return polygon;
}

// A small triangle near (x, 0, 0); distinct x values give distinct vertices.
inline Polygon Triangle(float x) { return Face({{x, 1, 0}, {x, 0, 1}, {x, 0, 0}}); }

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
    leaves[2]->faces.push_back(Face({{3, 5, 5}, {3, 6, 5}, {3, 6, 6}, {3, 5, 6}}));
    return root;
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

// Keeps the stage lines and answers OutputPath; published as the current
// sink while it lives.
class RecordingSink final : public ProgressSink {
public:
    explicit RecordingSink(std::string outputPath) : m_outputPath(std::move(outputPath)) {
        PublishCurrentSink(this);
    }
    ~RecordingSink() override { PublishCurrentSink(nullptr); }

    void Finish() override {}
    std::string InputPath() override { return {}; }
    std::string OutputPath() override { return m_outputPath; }
    std::string RadPath() override { return {}; }

    std::vector<std::string> stages;

protected:
    void ShowStage(std::string_view text) override { stages.emplace_back(text); }
    void ShowPosition(int32_t) override {}

private:
    std::string m_outputPath;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vexra-output-XXXXXX").string();
        if (::mkdtemp(pattern.data())) m_path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

    // Names in the folder: shows left-over temporary files.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::filesystem::path m_path;
};

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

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

// The file's bytes for a tree and map, as the writer builds them.
inline std::vector<uint8_t> Compile(BspNode* root, const MapData& map) {
    CompiledMapImage image;
    EXPECT_TRUE(BuildCompiledMap(root, map, image));
    return image.Bytes();
}

}  // namespace vexra::test
