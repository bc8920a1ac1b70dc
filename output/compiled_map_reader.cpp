/*
 * Turns the bytes of a compiled map file back into a CompiledMap and reports the first thing that
 * breaks the format. LoadCompiledMapBytes fetches the bytes, ParseCompiledMap checks the header
 * and cuts the lumps into records, and CheckCompiledMap then tests how the records refer to one
 * another; ReadCompiledMap runs the last two in that order. The checks index arrays by sizes that
 * parsing has established, so they need a map that parsed without error. Failure travels as an
 * optional FormatError, where nullopt means success.
 */
#include "output/compiled_map_reader.h"

#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vexra {

const char* LumpName(int lump) {
    static constexpr const char* NAMES[LUMP_COUNT] = {"Vertices", "TexInfos", "Textures",
                                                      "Faces",    "Leaves",   "Nodes",
                                                      "Visibility", "LightMaps"};
    return lump >= 0 && lump < LUMP_COUNT ? NAMES[lump] : "header";
}

namespace {

// Puts the value together byte by byte, lowest first, so neither the host's byte order nor the
// alignment of p matters. The bytes 44 00 00 00 (hex) give 68 and FF FF FF FF gives -1. The caller
// must have made sure that four bytes are there.
int32_t Int32At(const uint8_t* p) {
    const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(bits);
}

// Reinterprets the 32 bits instead of converting the number, so -0 and NaN come through and can be
// judged later by the checks.
float FloatAt(const uint8_t* p) { return std::bit_cast<float>(static_cast<uint32_t>(Int32At(p))); }

Vector3 VectorAt(const uint8_t* p) { return Vector3(FloatAt(p), FloatAt(p + 4), FloatAt(p + 8)); }

// A plane takes 16 bytes with the distance first and the normal after it, which is the reverse of
// what one might expect when editing the offsets.
Plane PlaneAt(const uint8_t* p) {
    Plane plane;
    plane.d = FloatAt(p);
    plane.normal = VectorAt(p + 4);
    return plane;
}

// Text beyond 255 characters is cut. The values go to snprintf as they are, so each must match its
// format letter: floats are passed as double, strings as c_str().
std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

// Nine significant digits tell any two different floats apart, so two positions that differ only
// in the last bit do not look the same in a message.
std::string VectorText(Vector3 v) {
    return Format("(%.9g, %.9g, %.9g)", static_cast<double>(v.x), static_cast<double>(v.y),
                  static_cast<double>(v.z));
}

// A lump of -1 means the fault lies outside the lumps; record then holds the directory entry, or
// -1 for the file as a whole. Inside a lump, record counts from 0 and -1 stands for the whole
// lump.
FormatError Error(int lump, int64_t record, std::string message) {
    return FormatError{lump, record, std::move(message)};
}

// An empty lump passes, since 0 is a multiple of any record size. Once this holds, a loop that
// steps by recordSize can read whole records without testing the space left.
std::optional<FormatError> LengthIsMultiple(int lump, int32_t length, int32_t recordSize,
                                            const char* what) {
    if (length % recordSize == 0) return std::nullopt;
    return Error(lump, -1,
                 Format("length %d is not a whole number of %d-byte %s", length, recordSize, what));
}

}  // namespace

// The pair of lump and record picks the wording: (3, 5) gives "Faces lump, record 5", (-1, 2)
// gives "header, directory entry 2 (Textures)", and (-1, -1) gives "file".
std::string FormatError::Describe() const {
    std::string where;
    if (lump >= 0 && lump < LUMP_COUNT) {
        where = std::string(LumpName(lump)) + " lump";
        if (record >= 0) where += ", record " + std::to_string(record);
    } else if (record >= 0 && record < LUMP_COUNT) {
        where = "header, directory entry " + std::to_string(record) + " (" + LumpName(static_cast<int>(record)) + ")";
    } else {
        where = "file";
    }
    return where + ": " + message;
}

// Leaves are numbered from 1, while rows and bits count from 0, lowest bit first. With 10 leaves a
// row has 2 bytes, so Sees(3, 10) reads byte 2 * 2 + 9 / 8 = 5 and tests bit 9 % 8 = 1. Numbers
// outside 1 to the leaf count give false. The lookup relies on the lump length that
// ParseCompiledMap has confirmed.
bool CompiledMap::Sees(int32_t m, int32_t k) const {
    const int32_t count = LeafCount();
    if (m < 1 || m > count || k < 1 || k > count) return false;
    const size_t byte = static_cast<size_t>(m - 1) * static_cast<size_t>(rowBytes) + static_cast<size_t>((k - 1) / 8);
    return (visibility[byte] >> ((k - 1) % 8)) & 1u;
}

// A block is 16 rows of 16 texels, so v moves by 48 bytes and u by 3. Face 2, u 5, v 1 lies at 2 *
// 768 + 48 + 15 = 1599. The pointer leads into lightMaps and lasts only as long as that storage is
// left unchanged; out-of-range arguments give nullptr.
const uint8_t* CompiledMap::Texel(int32_t face, int u, int v) const {
    if (face < 0 || face >= FaceCount() || u < 0 || u > 15 || v < 0 || v > 15) return nullptr;
    return lightMaps.data() + static_cast<size_t>(face) * LIGHTMAP_BLOCK_SIZE +
           static_cast<size_t>(v * 48 + u * TEXEL_SIZE);
}

// Confirms sizes and counts only; whether indices, parents and references make sense is left to
// CheckCompiledMap. The map is reset first, so nothing from an earlier file remains, but after an
// error it holds whatever was decoded up to that point.
std::optional<FormatError> ParseCompiledMap(std::span<const uint8_t> bytes, CompiledMap& map) {
    map = CompiledMap();
    const int64_t size = static_cast<int64_t>(bytes.size());

    // Tested before the length, so a short file of another kind is reported by its wrong magic. A
    // file of fewer than 4 bytes skips this test and fails the next one.
    if (size >= 4 && std::memcmp(bytes.data(), COMPILED_MAP_MAGIC, 4) != 0)
        return Error(-1, -1, Format("the file starts with the bytes %02x %02x %02x %02x, not the magic VXPJ",
                                    bytes[0], bytes[1], bytes[2], bytes[3]));
    if (size < HEADER_SIZE)
        return Error(-1, -1,
                     Format("the file is %lld bytes long, shorter than the %d-byte header",
                            static_cast<long long>(size), HEADER_SIZE));

    // Directory arithmetic: lump 0 right after the header, each further lump
    // where the previous one ends, the last one ending with the file.
    int64_t expected = HEADER_SIZE;
    for (int k = 0; k < LUMP_COUNT; ++k) {
        LumpEntry& entry = map.directory[k];
        // Entry k takes 8 bytes after the 4-byte magic. The last length, at 8 + 8 * 7 = 64, ends
        // at byte 68, exactly the header size checked above.
        entry.offset = Int32At(bytes.data() + 4 + 8 * k);
        entry.length = Int32At(bytes.data() + 8 + 8 * k);
        // Demanding the exact offset rules out gaps and overlaps together. If the first lump is 24
        // bytes long, the second must start at 68 + 24 = 92.
        if (entry.offset != expected)
            return Error(-1, k,
                         Format("offset %d, but the lump must start at byte %lld, %s", entry.offset,
                                static_cast<long long>(expected),
                                k == 0 ? "right after the header" : "where the previous lump ends"));
        // Must come before the sum: a negative length would move the expected position backwards,
        // and lumpBytes would later turn it into a huge unsigned size.
        if (entry.length < 0) return Error(-1, k, Format("length %d is negative", entry.length));
        // The sum is made in 64 bits, because a valid offset plus a large length can pass the
        // 32-bit limit and would otherwise slip under the size test.
        const int64_t end = expected + entry.length;
        if (end > size)
            return Error(-1, k,
                         Format("the lump ends at byte %lld, but the file is only %lld bytes long "
                                "(truncated?)",
                                static_cast<long long>(end), static_cast<long long>(size)));
        expected = end;
    }
    // No lump can end past the file at this point, so a difference means extra bytes after the
    // last lump.
    if (expected != size)
        return Error(-1, -1,
                     Format("the lumps end at byte %lld, but the file is %lld bytes long",
                            static_cast<long long>(expected), static_cast<long long>(size)));

    // subspan does no range check of its own; the directory loop has already shown that each of
    // these ranges lies inside the file.
    auto lumpBytes = [&](int k) {
        return bytes.subspan(static_cast<size_t>(map.directory[k].offset),
                             static_cast<size_t>(map.directory[k].length));
    };

    // Fixed-size records. Every count below is bounded by the file's own
    // size, so no allocation exceeds it.
    std::span<const uint8_t> lump = lumpBytes(LUMP_VERTICES);
    if (auto error = LengthIsMultiple(LUMP_VERTICES, map.directory[LUMP_VERTICES].length, VERTEX_RECORD_SIZE,
                                      "vertex records"))
        return error;
    for (size_t at = 0; at < lump.size(); at += VERTEX_RECORD_SIZE) map.vertices.push_back(VectorAt(&lump[at]));

    lump = lumpBytes(LUMP_TEXINFOS);
    if (auto error = LengthIsMultiple(LUMP_TEXINFOS, map.directory[LUMP_TEXINFOS].length, TEXINFO_RECORD_SIZE,
                                      "texture-axis records"))
        return error;
    // The 44 bytes are two 12-byte axes, two integer offsets, then two scales and the rotation as
    // floats. The offsets are integers, unlike the values around them.
    for (size_t at = 0; at < lump.size(); at += TEXINFO_RECORD_SIZE) {
        const uint8_t* p = &lump[at];
        TexInfo t;
        t.uAxis = VectorAt(p);
        t.vAxis = VectorAt(p + 12);
        t.uOffset = Int32At(p + 24);
        t.vOffset = Int32At(p + 28);
        t.uScale = FloatAt(p + 32);
        t.vScale = FloatAt(p + 36);
        t.rotation = FloatAt(p + 40);
        map.texInfos.push_back(t);
    }

    lump = lumpBytes(LUMP_TEXTURES);
    if (auto error = LengthIsMultiple(LUMP_TEXTURES, map.directory[LUMP_TEXTURES].length, TEXTURE_SLOT_SIZE,
                                      "texture name slots"))
        return error;
    for (size_t at = 0; at < lump.size(); at += TEXTURE_SLOT_SIZE) {
        const char* slot = reinterpret_cast<const char*>(&lump[at]);
        // The search stops at the slot's end, so a name has at most 31 characters. Bytes after the
        // first zero are ignored, and an empty name is accepted.
        const void* zero = std::memchr(slot, 0, TEXTURE_SLOT_SIZE);
        if (!zero)
            return Error(LUMP_TEXTURES, static_cast<int64_t>(at / TEXTURE_SLOT_SIZE),
                         "the name has no terminating zero within its 32-byte slot");
        map.textures.emplace_back(slot, static_cast<const char*>(zero));
    }

    // Faces can only be found by walking: each record's vertex count says
    // where the next one starts.
    lump = lumpBytes(LUMP_FACES);
    for (size_t at = 0; at < lump.size();) {
        const int64_t record = static_cast<int64_t>(map.faces.size());
        // Cannot wrap below zero, because at only moves on by a size that was found to fit in what
        // remained.
        const size_t remaining = lump.size() - at;
        if (remaining < static_cast<size_t>(FACE_RECORD_HEADER_SIZE))
            return Error(LUMP_FACES, record,
                         Format("starts at byte %zu of the lump, but only %zu bytes remain of the "
                                "12-byte record header",
                                at, remaining));
        const int32_t count = Int32At(&lump[at]);
        // Has to precede the size arithmetic, where a negative count would become an enormous
        // unsigned number.
        if (count < 3)
            return Error(LUMP_FACES, record, Format("vertex count %d; a face has at least 3", count));
        // A triangle needs 12 + 4 * 3 = 24 bytes and a four-sided face 28. The comparison with the
        // remaining bytes comes before the resize, so a count the lump cannot hold never reaches
        // the allocation.
        const size_t needed = static_cast<size_t>(FACE_RECORD_HEADER_SIZE) + 4 * static_cast<size_t>(count);
        if (needed > remaining)
            return Error(LUMP_FACES, record,
                         Format("vertex count %d needs %zu bytes, but only %zu remain in the lump", count,
                                needed, remaining));
        CompiledFace face;
        face.texInfoIndex = Int32At(&lump[at + 4]);
        face.textureIndex = Int32At(&lump[at + 8]);
        face.vertexIndices.resize(static_cast<size_t>(count));
        // The indices are taken over unchecked; CheckFaces compares them with the vertex count.
        for (int32_t i = 0; i < count; ++i)
            face.vertexIndices[static_cast<size_t>(i)] = Int32At(&lump[at + 12 + 4 * static_cast<size_t>(i)]);
        map.faces.push_back(std::move(face));
        at += needed;
    }

    lump = lumpBytes(LUMP_LEAVES);
    if (auto error = LengthIsMultiple(LUMP_LEAVES, map.directory[LUMP_LEAVES].length, LEAF_RECORD_SIZE,
                                      "leaf records"))
        return error;
    for (size_t at = 0; at < lump.size(); at += LEAF_RECORD_SIZE) {
        const uint8_t* p = &lump[at];
        // The values are handed over by position, three integers and then the 16-byte plane, so
        // the member order of CompiledLeaf has to stay in step with the record.
        map.leaves.push_back(CompiledLeaf{Int32At(p), Int32At(p + 4), Int32At(p + 8), PlaneAt(p + 12)});
    }

    lump = lumpBytes(LUMP_NODES);
    if (auto error = LengthIsMultiple(LUMP_NODES, map.directory[LUMP_NODES].length, NODE_RECORD_SIZE,
                                      "node records"))
        return error;
    for (size_t at = 0; at < lump.size(); at += NODE_RECORD_SIZE) {
        const uint8_t* p = &lump[at];
        // Here the plane comes first and the three integers follow at byte 16, the opposite of a
        // leaf record, although both records are 28 bytes long.
        map.nodes.push_back(CompiledNode{PlaneAt(p), Int32At(p + 16), Int32At(p + 20), Int32At(p + 24)});
    }

    // One row per leaf, and one light map block per face.
    const int64_t leafCount = map.LeafCount();
    // Kept in 64 bits because the lump size grows with the square of the leaf count. Ten leaves
    // need 10 rows of (10 + 7) / 8 = 2 bytes, 20 in all; without leaves the lump must be empty.
    const int64_t rowBytes = (leafCount + 7) / 8;
    map.rowBytes = static_cast<int32_t>(rowBytes);
    lump = lumpBytes(LUMP_VISIBILITY);
    if (static_cast<int64_t>(lump.size()) != leafCount * rowBytes)
        return Error(LUMP_VISIBILITY, -1,
                     Format("length %zu, but %lld leaves need %lld rows of %lld bytes = %lld bytes", lump.size(),
                            static_cast<long long>(leafCount), static_cast<long long>(leafCount),
                            static_cast<long long>(rowBytes), static_cast<long long>(leafCount * rowBytes)));
    map.visibility.assign(lump.begin(), lump.end());

    lump = lumpBytes(LUMP_LIGHTMAPS);
    const int64_t faceCount = map.FaceCount();
    if (static_cast<int64_t>(lump.size()) != faceCount * LIGHTMAP_BLOCK_SIZE)
        return Error(LUMP_LIGHTMAPS, -1,
                     Format("length %zu, but %lld faces need %lld bytes (768 per face)", lump.size(),
                            static_cast<long long>(faceCount),
                            static_cast<long long>(faceCount * LIGHTMAP_BLOCK_SIZE)));
    map.lightMaps.assign(lump.begin(), lump.end());
    return std::nullopt;
}

namespace {

std::optional<FormatError> CheckVertices(const CompiledMap& map) {
    if (map.vertices.empty())
        return Error(LUMP_VERTICES, -1, "no vertex, but the origin (0, 0, 0) is always present");
    bool origin = false;
    for (size_t i = 0; i < map.vertices.size(); ++i) {
        const Vector3 v = map.vertices[i];
        // Tested before the order, because VertexOrder ranks NaN above every number: a NaN in the
        // first record would pass as correctly sorted.
        if (std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z))
            return Error(LUMP_VERTICES, static_cast<int64_t>(i),
                         Format("%s is not a position: every coordinate must be a number", VectorText(v).c_str()));
        // The comparison treats -0 as 0, so an origin stored with negative zeros counts too.
        if (v.x == 0.0f && v.y == 0.0f && v.z == 0.0f) origin = true;
        if (i == 0) continue;
        // Strictly descending in x, then y, then z: the first component that
        // differs decides; all three equal is a duplicate.
        const Vector3 p = map.vertices[i - 1];
        const VertexOrder descending;
        // The order is strict, so a false answer means either equal or reversed, and asking again
        // with the arguments swapped tells which. (8, 0, 0) followed by (8, -16, 0) passes;
        // followed by (8, 16, 0) it is reversed.
        if (!descending(p, v)) {
            if (!descending(v, p))
                return Error(LUMP_VERTICES, static_cast<int64_t>(i),
                             Format("%s repeats record %zu: each position is stored once", VectorText(v).c_str(),
                                    i - 1));
            return Error(LUMP_VERTICES, static_cast<int64_t>(i),
                         Format("%s follows %s (record %zu); the records must descend by x, then y, then z",
                                VectorText(v).c_str(), VectorText(p).c_str(), i - 1));
        }
    }
    if (!origin) return Error(LUMP_VERTICES, -1, "the origin (0, 0, 0) is missing");
    return std::nullopt;
}

// Texture axes, texture slots and vertices are counted from 0, unlike leaves and nodes. The sign
// is tested before the cast, as a negative index would turn into a large unsigned one.
std::optional<FormatError> CheckFaces(const CompiledMap& map) {
    const size_t texInfos = map.texInfos.size();
    const size_t textures = map.textures.size();
    const size_t vertices = map.vertices.size();
    for (size_t f = 0; f < map.faces.size(); ++f) {
        const CompiledFace& face = map.faces[f];
        const auto record = static_cast<int64_t>(f);
        if (face.texInfoIndex < 0 || static_cast<size_t>(face.texInfoIndex) >= texInfos)
            return Error(LUMP_FACES, record,
                         Format("texInfo index %d is out of range (%zu records in the TexInfos lump)",
                                face.texInfoIndex, texInfos));
        if (face.textureIndex < 0 || static_cast<size_t>(face.textureIndex) >= textures)
            return Error(LUMP_FACES, record,
                         Format("texture index %d is out of range (%zu slots in the Textures lump)",
                                face.textureIndex, textures));
        for (size_t i = 0; i < face.vertexIndices.size(); ++i) {
            const int32_t index = face.vertexIndices[i];
            if (index < 0 || static_cast<size_t>(index) >= vertices)
                return Error(LUMP_FACES, record,
                             Format("vertex %zu has index %d, out of range (%zu records in the Vertices lump)",
                                    i, index, vertices));
        }
    }
    return std::nullopt;
}

// Exact comparison: negative zero passes as zero, while NaN in any component makes the answer
// false.
bool IsZero(const Plane& plane) {
    return plane.d == 0.0f && plane.normal.x == 0.0f && plane.normal.y == 0.0f && plane.normal.z == 0.0f;
}

// Shows that the leaves share out the face list in order, without gap or overlap. covered is the
// next face due: leaves with 3 and 2 faces must start at 0 and 3 and leave covered at 5, the size
// of the Faces lump.
std::optional<FormatError> CheckLeaves(const CompiledMap& map) {
    const int64_t faceCount = map.FaceCount();
    const int32_t nodeCount = map.NodeCount();
    int64_t covered = 0;
    for (size_t i = 0; i < map.leaves.size(); ++i) {
        const CompiledLeaf& leaf = map.leaves[i];
        const auto record = static_cast<int64_t>(i);
        if (leaf.faceCount < 1)
            return Error(LUMP_LEAVES, record,
                         Format("face count %d; every written leaf holds at least one face", leaf.faceCount));
        if (leaf.firstFace != covered)
            return Error(LUMP_LEAVES, record,
                         Format("first face %d, expected %lld: each leaf's faces follow the previous leaf's",
                                leaf.firstFace, static_cast<long long>(covered)));
        covered += leaf.faceCount;
        if (covered > faceCount)
            return Error(LUMP_LEAVES, record,
                         Format("faces %d to %lld, but the Faces lump holds %lld faces", leaf.firstFace,
                                static_cast<long long>(covered - 1), static_cast<long long>(faceCount)));
        if (!IsZero(leaf.plane)) return Error(LUMP_LEAVES, record, "the plane is not zero; a leaf has no plane");
        // Without nodes the tree is a single leaf, which is its own root, so -1 is accepted only
        // for the first leaf of a map that has no nodes.
        if (leaf.parent == -1) {
            if (nodeCount > 0)
                return Error(LUMP_LEAVES, record,
                             Format("parent -1 marks the root, but the tree has %d interior nodes", nodeCount));
            if (i > 0) return Error(LUMP_LEAVES, record, "a second root leaf; a tree without nodes has one leaf");
        } else if (leaf.parent < 1 || leaf.parent > nodeCount) {
            return Error(LUMP_LEAVES, record,
                         Format("parent %d is not a node number (%d nodes)", leaf.parent, nodeCount));
        } else {
            const CompiledNode& parent = map.nodes[static_cast<size_t>(leaf.parent - 1)];
            // References to leaves are negative leaf numbers, so record 0, leaf 1, is looked for
            // as -1. In a parent field the same -1 means the root instead.
            const int32_t ref = -static_cast<int32_t>(i + 1);
            if (parent.frontRef != ref && parent.backRef != ref)
                return Error(LUMP_LEAVES, record,
                             Format("parent node %d refers to it (reference %d) as neither child", leaf.parent,
                                    ref));
        }
    }
    // Too many faces were refused inside the loop, so only unclaimed faces are left to find. This
    // also catches a map with faces but no leaves.
    if (covered != faceCount)
        return Error(LUMP_LEAVES, -1,
                     Format("the leaves hold %lld faces, but the Faces lump has %lld",
                            static_cast<long long>(covered), static_cast<long long>(faceCount)));
    return std::nullopt;
}

// The first loop confirms each link from both ends and the second part confirms the numbering.
// Nodes and leaves are looked up as number minus 1, after their range has been tested.
std::optional<FormatError> CheckNodes(const CompiledMap& map) {
    const int32_t nodeCount = map.NodeCount();
    const int32_t leafCount = map.LeafCount();
    for (int32_t k = 1; k <= nodeCount; ++k) {
        const CompiledNode& node = map.nodes[static_cast<size_t>(k - 1)];
        const int64_t record = k - 1;
        // Pre-order numbering gives the root number 1 and every other node
        // a number above its parent's.
        if (k == 1 && node.parent != -1)
            return Error(LUMP_NODES, record, Format("node 1 is the root, but its parent is %d", node.parent));
        // A parent below k makes the lookup that follows valid and rules out cycles, since going
        // from parent to parent must end at node 1.
        if (k > 1 && (node.parent < 1 || node.parent >= k))
            return Error(LUMP_NODES, record,
                         Format("parent %d of node %d is not a node numbered before it", node.parent, k));
        if (k > 1) {
            const CompiledNode& parent = map.nodes[static_cast<size_t>(node.parent - 1)];
            if (parent.frontRef != k && parent.backRef != k)
                return Error(LUMP_NODES, record,
                             Format("parent node %d refers to node %d as neither child", node.parent, k));
        }
        // A reference of 0 stands for a side with no child, so two zeros are allowed, while any
        // other repeated reference would hang one child in two places.
        if (node.frontRef != 0 && node.frontRef == node.backRef)
            return Error(LUMP_NODES, record, Format("front and back both refer to %d", node.frontRef));
        const struct {
            const char* side;
            int32_t ref;
        } children[2] = {{"front", node.frontRef}, {"back", node.backRef}};
        for (const auto& child : children) {
            if (child.ref > 0) {
                if (child.ref <= k || child.ref > nodeCount)
                    return Error(LUMP_NODES, record,
                                 Format("%s reference %d is not a node numbered after node %d (%d nodes)",
                                        child.side, child.ref, k, nodeCount));
                const int32_t parent = map.nodes[static_cast<size_t>(child.ref - 1)].parent;
                if (parent != k)
                    return Error(LUMP_NODES, record,
                                 Format("%s child node %d names node %d as its parent", child.side, child.ref,
                                        parent));
            } else if (child.ref < 0) {
                // Negated in 64 bits because the lowest 32-bit value has no positive counterpart
                // in 32 bits.
                const int64_t leaf = -static_cast<int64_t>(child.ref);
                if (leaf > leafCount)
                    return Error(LUMP_NODES, record,
                                 Format("%s reference %d is not a leaf (%d leaves)", child.side, child.ref,
                                        leafCount));
                const int32_t parent = map.leaves[static_cast<size_t>(leaf - 1)].parent;
                if (parent != k)
                    return Error(LUMP_NODES, record,
                                 Format("%s child leaf %lld names node %d as its parent", child.side,
                                        static_cast<long long>(leaf), parent));
            }
        }
    }
    if (nodeCount == 0) return std::nullopt;

    // With every parent link confirmed from both ends, the records form one
    // tree under node 1. Its walk, back subtree before front subtree, must
    // meet the nodes in number order (pre-order) and the leaves in number
    // order (in-order, which for leaves is the same sequence).
    int32_t nextNode = 1;
    int32_t nextLeaf = 1;
    // Holds the references still to be visited. If node 1 has node 2 behind and leaf 3 in front,
    // and node 2 has leaves 1 and 2, the walk gives 1, 2, -1, -2, -3, which matches both counters.
    // It ends because each child node has a higher number than its parent.
    std::vector<int32_t> stack{1};
    while (!stack.empty()) {
        const int32_t ref = stack.back();
        stack.pop_back();
        if (ref < 0) {
            if (-ref != nextLeaf)
                return Error(LUMP_LEAVES, -ref - 1,
                             Format("leaf %d comes where the in-order walk numbers leaf %d", -ref, nextLeaf));
            ++nextLeaf;
            continue;
        }
        if (ref != nextNode)
            return Error(LUMP_NODES, ref - 1,
                         Format("node %d comes where the pre-order walk numbers node %d", ref, nextNode));
        ++nextNode;
        const CompiledNode& node = map.nodes[static_cast<size_t>(ref - 1)];
        // The front is pushed first so that the back is popped first; swapping the two lines would
        // reject correctly numbered maps.
        if (node.frontRef != 0) stack.push_back(node.frontRef);
        if (node.backRef != 0) stack.push_back(node.backRef);
    }
    return std::nullopt;
}

std::optional<FormatError> CheckVisibility(const CompiledMap& map) {
    const int32_t leafCount = map.LeafCount();
    const size_t rowBytes = static_cast<size_t>(map.rowBytes);
    // Between 0 and 7 bits at the top of a row's last byte belong to no leaf. Ten leaves in 2
    // bytes leave 6, which makes the mask 0xFC; with none to spare, the shift by 8 leaves a mask
    // of 0.
    const int spareBits = map.rowBytes * 8 - leafCount;
    const uint8_t spareMask = static_cast<uint8_t>(0xFFu << (8 - spareBits));
    for (int32_t m = 1; m <= leafCount; ++m) {
        const uint8_t* row = map.visibility.data() + static_cast<size_t>(m - 1) * rowBytes;
        if (spareBits > 0 && (row[rowBytes - 1] & spareMask) != 0)
            return Error(LUMP_VISIBILITY, m - 1,
                         Format("row of leaf %d sets a spare bit past leaf %d in its last byte (0x%02x)", m,
                                leafCount, row[rowBytes - 1]));
        // A row of zeros is accepted as it stands. As soon as one bit is set, the leaf's own bit
        // must be set as well.
        bool empty = true;
        for (size_t b = 0; b < rowBytes && empty; ++b) empty = row[b] == 0;
        if (!empty && !map.Sees(m, m))
            return Error(LUMP_VISIBILITY, m - 1,
                         Format("row of leaf %d lists other leaves but not leaf %d itself", m, m));
    }
    return std::nullopt;
}

}  // namespace

// CheckLeaves runs before CheckNodes because the walk there counts on each leaf being listed by
// its parent; it does not itself look for leaves that were never reached.
std::optional<FormatError> CheckCompiledMap(const CompiledMap& map) {
    if (auto error = CheckVertices(map)) return error;
    if (auto error = CheckFaces(map)) return error;
    if (auto error = CheckLeaves(map)) return error;
    if (auto error = CheckNodes(map)) return error;
    if (auto error = CheckVisibility(map)) return error;
    return std::nullopt;
}

// After a failed check the map stays filled with the decoded records, so the returned error, not
// the map's content, tells whether it may be used.
std::optional<FormatError> ReadCompiledMap(std::span<const uint8_t> bytes, CompiledMap& map) {
    if (auto error = ParseCompiledMap(bytes, map)) return error;
    return CheckCompiledMap(map);
}

// Reads in chunks until nothing more comes, without asking for the size beforehand. On failure
// bytes is left empty; an empty file is no error here and is refused by ParseCompiledMap as
// shorter than the header.
std::optional<FormatError> LoadCompiledMapBytes(const std::string& path, std::vector<uint8_t>& bytes) {
    bytes.clear();
    // The pointer closes the file on each way out of the function. Binary mode keeps systems that
    // translate line ends from altering the data.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return Error(-1, -1, "cannot open " + path + ": " + std::strerror(errno));
    // Offsets and lengths are 32-bit: no compiled map is longer than that.
    constexpr size_t LIMIT = static_cast<size_t>(INT32_MAX);
    uint8_t chunk[1 << 16];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        // fread returns 0 both at the end and on an error; the ferror test after the loop
        // separates the two, so a broken read is not taken for a complete file.
        if (got == 0) break;
        // Tested before the chunk is appended, so bytes never grows beyond what the 32-bit
        // directory can describe.
        if (bytes.size() + got > LIMIT) {
            bytes.clear();
            return Error(-1, -1, "the file is longer than any compiled map can be (2 GiB)");
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    if (std::ferror(file.get())) {
        bytes.clear();
        return Error(-1, -1, "cannot read " + path);
    }
    return std::nullopt;
}

}  // namespace vexra
