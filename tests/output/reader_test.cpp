// The reader: what it makes of a good file, and a clear message naming the
// lump and record for each kind of damage, without ever faulting.
#include <gtest/gtest.h>

#include <functional>

#include "output/compiled_map_reader.h"
#include "tests/support/hand_built.h"

namespace vexra::test {
namespace {

// node 1: back leaf 1, front node 2; node 2: back leaf 2, front leaf 3.
// Leaves 1 and 3 see each other; leaf 2 sees itself only.
std::vector<uint8_t> GoodFile() {
    std::vector<BspNode*> leaves;
    auto root = ThreeLeafLevel(leaves);
    MapData map = SimpleMap();
    // Only the bytes outlive this call; the tree and the map data are destroyed on return.
    return Compile(root.get(), map);
}

TEST(CompiledMapReader, ReadsTheRecordsOfAGoodFile) {
    const std::vector<uint8_t> bytes = GoodFile();
    CompiledMap map;
    const auto error = ReadCompiledMap(bytes, map);
    // The streamed part is evaluated only when the assertion fails, so error is dereferenced only
    // when it holds something. A failure also ends the test before the indexing below.
    ASSERT_FALSE(error) << error->Describe();

    // 1 + 3 x 3 + 4 vertices, one texture, four faces in three leaves.
    EXPECT_EQ(map.vertices.size(), 14u);
    ASSERT_EQ(map.textures.size(), 1u);
    EXPECT_EQ(map.textures[0], "WALL");
    ASSERT_EQ(map.FaceCount(), 4);
    // Face 3 is the one face with four corners: its record takes 12 + 4 x 4 = 28 bytes, a
    // triangle's 12 + 3 x 4 = 24.
    EXPECT_EQ(map.faces[3].vertexIndices.size(), 4u);
    ASSERT_EQ(map.LeafCount(), 3);
    // The vector counts from 0 but leaf numbers from 1, so this is leaf 3. Leaves 1 and 2 hold one
    // face each, which makes 2 its first face.
    EXPECT_EQ(map.leaves[2].firstFace, 2);
    EXPECT_EQ(map.leaves[2].faceCount, 2);
    ASSERT_EQ(map.NodeCount(), 2);
    // A positive reference is a node number and a negative one a negated leaf number: node 1 has
    // node 2 in front and leaf 1 (-1) behind.
    EXPECT_EQ(map.nodes[0].frontRef, 2);
    EXPECT_EQ(map.nodes[0].backRef, -1);
    EXPECT_EQ(map.nodes[1].parent, 1);
    // One bit per leaf, rounded up to whole bytes: (3 + 7) / 8 = 1.
    EXPECT_EQ(map.rowBytes, 1);
    EXPECT_TRUE(map.Sees(1, 3));
    EXPECT_FALSE(map.Sees(2, 1));
    EXPECT_EQ(map.Texel(3, 15, 15)[0], 255);  // no light maps: marker red
}

// One way to spoil the good file. Directory entry k keeps its offset at byte 4 + 8k and its length
// at 8 + 8k. Some rows patch several entries so that the lumps still join up and the intended
// check is the one that reports: visibility length 2 moves the light maps to 554 and makes them
// 3073 long, which still ends at 3627.
struct Damage {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> apply;
    // Some expected numbers exceed 32-bit signed arithmetic: 68 + 0x7FFFFFF0 is 2147483700, and 12
    // + 4 x 0x40000000 is 4294967308.
    const char* message;  // the start of Describe()
};

// Offsets into GoodFile(): vertices at 68 (14 x 12 = 168 bytes), texinfo at
// 236, texture at 280, faces at 312 (3 x 24 + 28 = 100 bytes), leaves at
// 412, nodes at 496, visibility at 552 (3 rows of 1 byte), light maps at 555.
const Damage DAMAGES[] = {
    {"truncated", [](auto& b) { b.resize(3000); },
     "header, directory entry 7 (LightMaps): the lump ends at byte 3627, but the file is only 3000"},
    {"truncated header", [](auto& b) { b.resize(40); },
     "file: the file is 40 bytes long, shorter than the 68-byte header"},
    {"empty", [](auto& b) { b.clear(); }, "file: the file is 0 bytes long"},
    {"magic", [](auto& b) { b[3] = 'Q'; }, "file: the file starts with the bytes 56 58 50 51, not the magic"},
    {"lump moved", [](auto& b) { PutI32(b, 4 + 8 * 3, 316); },
     "header, directory entry 3 (Faces): offset 316, but the lump must start at byte 312"},
    {"negative length", [](auto& b) { PutI32(b, 8 + 8 * 2, -32); },
     "header, directory entry 2 (Textures): length -32 is negative"},
    {"huge length", [](auto& b) { PutI32(b, 8 + 8 * 0, 0x7FFFFFF0); },
     "header, directory entry 0 (Vertices): the lump ends at byte 2147483700"},
    {"trailing byte", [](auto& b) { b.push_back(0); },
     "file: the lumps end at byte 3627, but the file is 3628 bytes long"},
    {"vertex lump length", [](auto& b) { PutI32(b, 8, 167); PutI32(b, 12, 235); PutI32(b, 16, 45); },
     "Vertices lump: length 167 is not a whole number of 12-byte vertex records"},
    {"name without zero", [](auto& b) { std::fill(b.begin() + 280, b.begin() + 312, 'A'); },
     "Textures lump, record 0: the name has no terminating zero"},
    {"face count huge", [](auto& b) { PutI32(b, 312 + 24, 0x40000000); },
     "Faces lump, record 1: vertex count 1073741824 needs 4294967308 bytes, but only 76 remain"},
    {"face count 2", [](auto& b) { PutI32(b, 312, 2); }, "Faces lump, record 0: vertex count 2"},
    {"visibility length", [](auto& b) { PutI32(b, 8 + 8 * 6, 2); PutI32(b, 4 + 8 * 7, 554); PutI32(b, 8 + 8 * 7, 3073); },
     "Visibility lump: length 2, but 3 leaves need 3 rows of 1 bytes"},
    {"vertex index", [](auto& b) { PutI32(b, 312 + 12, 14); },
     "Faces lump, record 0: vertex 0 has index 14, out of range (14 records"},
    {"texture index", [](auto& b) { PutI32(b, 312 + 8, 1); }, "Faces lump, record 0: texture index 1"},
    {"vertex order", [](auto& b) { std::swap_ranges(b.begin() + 68, b.begin() + 80, b.begin() + 80); },
     "Vertices lump, record 1: (3, 6, 6) follows (3, 6, 5)"},
    {"duplicate vertex", [](auto& b) { std::copy(b.begin() + 68, b.begin() + 80, b.begin() + 80); },
     "Vertices lump, record 1: (3, 6, 6) repeats record 0"},
    {"vertex not a number", [](auto& b) { PutI32(b, 80, 0x7FC00000); },
     "Vertices lump, record 1: (nan, 6, 5) is not a position"},
    {"leaf gap", [](auto& b) { PutI32(b, 412 + 28, 2); }, "Leaves lump, record 1: first face 2, expected 1"},
    {"leaf parent", [](auto& b) { PutI32(b, 412 + 8, 2); },
     "Leaves lump, record 0: parent node 2 refers to it (reference -1) as neither child"},
    {"node child", [](auto& b) { PutI32(b, 496 + 20, -2); },
     "Leaves lump, record 0: parent node 1 refers to it (reference -1) as neither child"},
    {"node child out of range", [](auto& b) { PutI32(b, 496 + 28 + 16, -4); },
     "Leaves lump, record 2: parent node 2 refers to it"},
    {"swapped children", [](auto& b) { PutI32(b, 496 + 28 + 16, -2); PutI32(b, 496 + 28 + 20, -3); },
     "Leaves lump, record 2: leaf 3 comes where the in-order walk numbers leaf 2"},
    {"root parent", [](auto& b) { PutI32(b, 496 + 24, 2); }, "Nodes lump, record 0: node 1 is the root, but its parent is 2"},
    {"spare bit", [](auto& b) { b[553] = 0x12; }, "Visibility lump, record 1: row of leaf 2 sets a spare bit past leaf 3"},
    {"own bit", [](auto& b) { b[553] = 0x01; }, "Visibility lump, record 1: row of leaf 2 lists other leaves but not leaf 2"},
};

TEST(CompiledMapReader, RejectsDamageWithAMessageNamingLumpAndRecord) {
    const std::vector<uint8_t> good = GoodFile();
    // 555 + 4 faces x 768 light map bytes. The table's offsets are fixed numbers, so a good file
    // of another size must stop the test before they are applied.
    ASSERT_EQ(good.size(), 3627u);
    for (const Damage& damage : DAMAGES) {
        // A fresh copy for each row keeps one damage from adding to the next.
        std::vector<uint8_t> bytes = good;
        damage.apply(bytes);
        CompiledMap map;
        const auto error = ReadCompiledMap(bytes, map);
        // Must end the test on failure, because the next check dereferences error.
        ASSERT_TRUE(error) << damage.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(error->Describe().rfind(damage.message, 0), 0u)
            << damage.name << ": " << error->Describe();
    }
}

TEST(CompiledMapReader, NeverFaultsOnTruncatedOrAlteredBytes) {
    const std::vector<uint8_t> good = GoodFile();
    // Shared by all the reads below, so later calls receive a map that earlier ones were already
    // given.
    CompiledMap map;
    // Stops one byte short of the whole file, so each length, 0 included, must be rejected.
    for (size_t length = 0; length < good.size(); ++length) {
        // A vector of its own, so that reading past the cut leaves its elements instead of finding
        // the rest of the good file.
        const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_TRUE(ReadCompiledMap(cut, map)) << length;
    }
    // Every byte before the light maps (whose bytes carry no invariant),
    // each flipped in turn: any verdict, but no fault.
    for (size_t at = 0; at < 555; ++at) {
        // Lowest bit, highest bit, then all bits: a byte 0x04 becomes 0x05, 0x84 and 0xFB.
        for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> bytes = good;
            bytes[at] ^= mask;
            (void)ReadCompiledMap(bytes, map);
        }
    }
}

}  // namespace
}  // namespace vexra::test
