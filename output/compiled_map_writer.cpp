#include "output/compiled_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <system_error>

#include "base/interrupt.h"
#include "base/progress_sink.h"

namespace vexra {

namespace {

// -1 when a comes first in the vertex lump, 1 when b does, 0 when equal.
int CompareDescending(float a, float b) {
    const bool aNaN = std::isnan(a);
    const bool bNaN = std::isnan(b);
    if (aNaN || bNaN) return aNaN == bNaN ? 0 : (aNaN ? -1 : 1);
    if (a > b) return -1;
    if (a < b) return 1;
    return 0;  // equal as floats: 0 and -0 included
}

// Appends little-endian values whatever the host's byte order.
class LumpWriter {
public:
    explicit LumpWriter(std::vector<uint8_t>& bytes) : m_bytes(bytes) {}

    void Int32(int32_t value) {
        const uint32_t bits = static_cast<uint32_t>(value);
        m_bytes.push_back(static_cast<uint8_t>(bits));
        m_bytes.push_back(static_cast<uint8_t>(bits >> 8));
        m_bytes.push_back(static_cast<uint8_t>(bits >> 16));
        m_bytes.push_back(static_cast<uint8_t>(bits >> 24));
    }
    void Float(float value) { Int32(static_cast<int32_t>(std::bit_cast<uint32_t>(value))); }
    void Vector(Vector3 v) {
        Float(v.x);
        Float(v.y);
        Float(v.z);
    }
    void PlaneRecord(const Plane& plane) {
        Float(plane.d);
        Vector(plane.normal);
    }

private:
    std::vector<uint8_t>& m_bytes;
};

void PutInt32At(uint8_t* out, int32_t value) {
    const uint32_t bits = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

bool IsWrittenLeaf(const BspNode& node) { return node.IsLeaf() && node.reached; }

// The output reference of a child: 0 for none (or an unreached leaf, whose
// number is 0), minus the number of a leaf, the number of an interior node.
int32_t ChildRef(const BspNode* child) {
    if (!child) return 0;
    return child->IsLeaf() ? -child->number : child->number;
}

uint8_t LowByte(int32_t value) { return static_cast<uint8_t>(static_cast<uint32_t>(value)); }

void BuildVertexLump(BspNode* root, VertexTable& vertices, std::vector<uint8_t>& lump) {
    // The origin is always vertex data, even when no face touches it.
    InsertVertex(vertices, Vector3(0.0f, 0.0f, 0.0f));
    // Every leaf counts here, reached or not; interior nodes have no faces.
    WalkInOrder(root, [&vertices](BspNode& node) {
        for (const Polygon& face : node.faces)
            for (const Vector3& v : face.vertices) InsertVertex(vertices, v);
    });
    const int32_t count = NumberVertices(vertices);
    lump.reserve(static_cast<size_t>(count) * VERTEX_RECORD_SIZE);
    LumpWriter out(lump);
    for (const auto& entry : vertices.entries) out.Vector(entry.first);
}

void BuildTexInfoLump(const MapData& map, std::vector<uint8_t>& lump) {
    const int32_t count = map.texInfoCount;
    lump.assign(static_cast<size_t>(std::max(count, 0)) * TEXINFO_RECORD_SIZE, 0);
    std::vector<uint8_t> record;
    for (const TexInfoEntry& entry : map.texInfos.entries) {
        if (entry.index < 0 || entry.index >= count) continue;
        record.clear();
        LumpWriter out(record);
        const TexInfo& t = entry.value;
        out.Vector(t.uAxis);
        out.Vector(t.vAxis);
        out.Int32(t.uOffset);
        out.Int32(t.vOffset);
        out.Float(t.uScale);
        out.Float(t.vScale);
        out.Float(t.rotation);
        std::memcpy(lump.data() + static_cast<size_t>(entry.index) * TEXINFO_RECORD_SIZE,
                    record.data(), TEXINFO_RECORD_SIZE);
    }
}

void BuildTextureLump(const MapData& map, std::vector<uint8_t>& lump) {
    const int32_t count = map.textureCount;
    // Zero-filled slots: whatever follows a name's terminating zero is 0.
    lump.assign(static_cast<size_t>(std::max(count, 0)) * TEXTURE_SLOT_SIZE, 0);
    for (const TextureEntry& entry : map.textures.entries) {
        if (entry.index < 0 || entry.index >= count) continue;
        // A name is a zero-terminated string in a 32-byte slot: longer
        // names are cut to 31 bytes so that the zero still fits.
        size_t length = entry.name.find('\0');
        if (length == std::string::npos) length = entry.name.size();
        length = std::min<size_t>(length, TEXTURE_SLOT_SIZE - 1);
        std::memcpy(lump.data() + static_cast<size_t>(entry.index) * TEXTURE_SLOT_SIZE,
                    entry.name.data(), length);
    }
}

}  // namespace

bool VertexOrder::operator()(const Vector3& a, const Vector3& b) const {
    int order = CompareDescending(a.x, b.x);
    if (order == 0) order = CompareDescending(a.y, b.y);
    if (order == 0) order = CompareDescending(a.z, b.z);
    return order < 0;
}

namespace {

bool HasNaN(Vector3 v) { return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z); }

std::array<uint32_t, 3> Bits(Vector3 v) {
    std::array<uint32_t, 3> bits;
    std::memcpy(&bits[0], &v.x, 4);
    std::memcpy(&bits[1], &v.y, 4);
    std::memcpy(&bits[2], &v.z, 4);
    return bits;
}

// One step of a search for `position` at an entry: 1 to the first child
// (the entry is smaller), -1 to the second (it is greater), 0 when it is
// neither on x, y and z.
int SearchStep(Vector3 entry, Vector3 position) {
    const float e[3] = {entry.x, entry.y, entry.z};
    const float p[3] = {position.x, position.y, position.z};
    for (int i = 0; i < 3; ++i) {
        if (e[i] < p[i]) return 1;
        if (e[i] > p[i]) return -1;
    }
    return 0;
}

}  // namespace

void InsertVertex(VertexTable& table, Vector3 position) {
    if (HasNaN(position)) {
        table.notNumbers.push_back(position);
        return;
    }
    // emplace keeps an equal key that is already present: the first
    // inserted form (0 or -0) is the one written.
    if (table.entries.emplace(position, -1).second) table.firstMet.push_back(position);
}

int32_t NumberVertices(VertexTable& table) {
    int32_t number = 0;
    for (auto& entry : table.entries) entry.second = number++;
    if (table.notNumbers.empty()) return number;

    // The search tree in the shape the positions gave it, for the searches
    // of the positions that are not numbers. Its keys are numbers, so each
    // step of the build goes one way.
    struct Entry {
        Vector3 key;
        int32_t first = -1;
        int32_t second = -1;
    };
    std::vector<Entry> tree;
    tree.reserve(table.firstMet.size());
    for (const Vector3& key : table.firstMet) {
        if (!tree.empty()) {
            int32_t at = 0;
            while (true) {
                Entry& entry = tree[static_cast<size_t>(at)];
                int32_t& child = SearchStep(entry.key, key) > 0 ? entry.first : entry.second;
                if (child < 0) {
                    child = static_cast<int32_t>(tree.size());
                    break;
                }
                at = child;
            }
        }
        tree.push_back({key, -1, -1});
    }
    for (const Vector3& position : table.notNumbers) {
        if (tree.empty()) break;
        int32_t at = 0;
        while (true) {
            const Entry& entry = tree[static_cast<size_t>(at)];
            const int step = SearchStep(entry.key, position);
            const int32_t child = step > 0 ? entry.first : entry.second;
            if (step == 0 || child < 0) break;
            at = child;
        }
        table.notNumberEntries[Bits(position)] = table.entries.at(tree[static_cast<size_t>(at)].key);
    }
    return number;
}

int32_t FindVertex(const VertexTable& table, Vector3 position) {
    if (HasNaN(position)) {
        const auto found = table.notNumberEntries.find(Bits(position));
        return found == table.notNumberEntries.end() ? -1 : found->second;
    }
    const auto found = table.entries.find(position);
    return found == table.entries.end() ? -1 : found->second;
}

TreeCounts NumberLeavesAndNodes(BspNode* root) {
    int32_t leafCounter = 1;
    WalkInOrder(root, [&leafCounter](BspNode& node) {
        node.number = IsWrittenLeaf(node) ? leafCounter++ : 0;
    });
    int32_t nodeCounter = 1;
    WalkPreOrder(root, [&nodeCounter](BspNode& node) {
        if (!node.IsLeaf()) node.number = nodeCounter++;
    });
    // Only after both numberings are complete can references be taken.
    WalkInOrder(root, [](BspNode& node) {
        node.parentNumber = node.parent ? node.parent->number : -1;
        if (!node.IsLeaf()) {
            node.backRef = ChildRef(node.back.get());
            node.frontRef = ChildRef(node.front.get());
        }
    });
    return TreeCounts{leafCounter - 1, nodeCounter - 1};
}

std::vector<uint8_t> CompiledMapImage::Bytes() const {
    std::vector<uint8_t> bytes(header.begin(), header.end());
    for (const std::vector<uint8_t>& lump : lumps) bytes.insert(bytes.end(), lump.begin(), lump.end());
    return bytes;
}

bool BuildCompiledMap(BspNode* root, const MapData& map, CompiledMapImage& image) {
    for (std::vector<uint8_t>& lump : image.lumps) lump.clear();

    VertexTable vertices;
    BuildVertexLump(root, vertices, image.lumps[LUMP_VERTICES]);
    BuildTexInfoLump(map, image.lumps[LUMP_TEXINFOS]);
    BuildTextureLump(map, image.lumps[LUMP_TEXTURES]);

    // Face numbers: the written leaves' faces in in-order, each leaf's in
    // array order. Sizes are summed in 64 bits and checked against the
    // format's 32-bit limit before anything that large is allocated.
    int64_t faceCount = 0;
    int64_t faceBytes = 0;
    WalkInOrder(root, [&](BspNode& node) {
        if (!IsWrittenLeaf(node)) return;
        node.firstFace = static_cast<int32_t>(std::min<int64_t>(faceCount, INT32_MAX));
        faceCount += node.FaceCount();
        for (const Polygon& face : node.faces)
            faceBytes += FACE_RECORD_HEADER_SIZE + int64_t{4} * face.VertexCount();
    });

    const TreeCounts counts = NumberLeavesAndNodes(root);
    const int64_t leafCount = counts.leafCount;
    const int64_t rowBytes = (leafCount + 7) / 8;

    int64_t total = HEADER_SIZE;
    for (int k = 0; k < LUMP_FACES; ++k) total += static_cast<int64_t>(image.lumps[k].size());
    total += faceBytes + leafCount * LEAF_RECORD_SIZE + int64_t{counts.nodeCount} * NODE_RECORD_SIZE +
             leafCount * rowBytes + faceCount * LIGHTMAP_BLOCK_SIZE;
    if (total > INT32_MAX) return false;

    std::vector<uint8_t>& faces = image.lumps[LUMP_FACES];
    std::vector<uint8_t>& leaves = image.lumps[LUMP_LEAVES];
    std::vector<uint8_t>& lightMaps = image.lumps[LUMP_LIGHTMAPS];
    std::vector<uint8_t>& visibility = image.lumps[LUMP_VISIBILITY];
    faces.reserve(static_cast<size_t>(faceBytes));
    leaves.reserve(static_cast<size_t>(leafCount) * LEAF_RECORD_SIZE);
    lightMaps.reserve(static_cast<size_t>(faceCount) * LIGHTMAP_BLOCK_SIZE);
    visibility.assign(static_cast<size_t>(leafCount * rowBytes), 0);

    // The in-order walk meets the written leaves in number order and their
    // faces in face-number order, so every record is appended in place.
    LumpWriter faceOut(faces);
    LumpWriter leafOut(leaves);
    WalkInOrder(root, [&](BspNode& node) {
        if (!IsWrittenLeaf(node)) return;
        leafOut.Int32(node.firstFace);
        leafOut.Int32(node.FaceCount());
        leafOut.Int32(node.parentNumber);
        leafOut.PlaneRecord(node.plane);

        for (size_t j = 0; j < node.faces.size(); ++j) {
            const Polygon& face = node.faces[j];
            faceOut.Int32(face.VertexCount());
            faceOut.Int32(face.texInfoIndex);
            faceOut.Int32(face.textureIndex);
            for (const Vector3& v : face.vertices) faceOut.Int32(FindVertex(vertices, v));

            // A face without a light map is treated like one without
            // patches: every texel is the marker colour.
            const LightMap* lightMap = j < node.lightMaps.size() ? &node.lightMaps[j] : nullptr;
            for (int v = 0; v < 16; ++v) {
                for (int u = 0; u < 16; ++u) {
                    const Patch* patch = lightMap ? lightMap->PatchAt(u, v) : nullptr;
                    if (patch) {
                        lightMaps.push_back(LowByte(patch->light.red));
                        lightMaps.push_back(LowByte(patch->light.green));
                        lightMaps.push_back(LowByte(patch->light.blue));
                    } else {
                        lightMaps.insert(lightMaps.end(), std::begin(MARKER_RED), std::end(MARKER_RED));
                    }
                }
            }
        }

        // Row number - 1: bit k - 1 for every leaf k of the visible set.
        // An entry that is not a written leaf (the visible-set search puts
        // none there) has no bit and is skipped rather than written outside
        // the row.
        uint8_t* row = visibility.data() + static_cast<size_t>(node.number - 1) * rowBytes;
        for (const BspNode* seen : node.visibleLeaves) {
            if (!seen || !IsWrittenLeaf(*seen) || seen->number < 1 || seen->number > leafCount) continue;
            const int32_t bit = seen->number - 1;
            row[bit / 8] = static_cast<uint8_t>(row[bit / 8] | (1u << (bit % 8)));
        }
    });

    LumpWriter nodeOut(image.lumps[LUMP_NODES]);
    image.lumps[LUMP_NODES].reserve(static_cast<size_t>(counts.nodeCount) * NODE_RECORD_SIZE);
    WalkPreOrder(root, [&nodeOut](BspNode& node) {
        if (node.IsLeaf()) return;
        nodeOut.PlaneRecord(node.plane);
        nodeOut.Int32(node.frontRef);
        nodeOut.Int32(node.backRef);
        nodeOut.Int32(node.parentNumber);
    });

    // Header: the magic, then each lump's offset and length; lump k + 1
    // starts where lump k ends.
    std::memcpy(image.header.data(), COMPILED_MAP_MAGIC, 4);
    int32_t offset = HEADER_SIZE;
    for (int k = 0; k < LUMP_COUNT; ++k) {
        const int32_t length = static_cast<int32_t>(image.lumps[k].size());
        PutInt32At(image.header.data() + 4 + 8 * k, offset);
        PutInt32At(image.header.data() + 8 + 8 * k, length);
        offset += length;
    }
    return true;
}

namespace {

// Writes every byte, resuming after short writes and interruptions.
bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        bytes = bytes.subspan(static_cast<size_t>(written));
    }
    return true;
}

bool WriteImage(int fd, const CompiledMapImage& image) {
    if (!WriteAll(fd, image.header)) return false;
    for (const std::vector<uint8_t>& lump : image.lumps)
        if (!WriteAll(fd, lump)) return false;
    return true;
}

// A device or a pipe is not ours to replace: it gets the bytes directly.
WriteResult WriteDirectly(const std::string& path, const CompiledMapImage& image) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return WriteResult::CannotCreate;
    const bool written = WriteImage(fd, image);
    const bool closed = ::close(fd) == 0;
    return written && closed ? WriteResult::Written : WriteResult::WriteFailed;
}

// Creates a new file beside the target; its name is returned in tempPath.
int CreateTemporaryBeside(const std::filesystem::path& target, mode_t mode, std::string& tempPath) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            target.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
        // O_EXCL: never reuse (or follow a link planted at) an existing name.
        // Registered, so that an interrupted run removes it.
        const int fd = CreateTemporaryFile(candidate.string(), mode);
        if (fd >= 0) {
            tempPath = candidate.string();
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

WriteResult WriteCompiledMapFile(const std::string& path, const CompiledMapImage& image, std::string* reason) {
    // The first failing call's errno, taken before any clean-up call.
    auto failed = [reason](WriteResult result, int error) {
        if (reason) *reason = error != 0 ? std::generic_category().message(error) : "the write was cut short";
        return result;
    };
    if (path.empty()) return failed(WriteResult::CannotCreate, ENOENT);

    std::filesystem::path target(path);
    mode_t mode = 0666;  // narrowed by the umask, as for any new file
    bool keepMode = false;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) {
            errno = 0;
            const WriteResult result = WriteDirectly(path, image);
            return result == WriteResult::Written ? result : failed(result, errno);
        }
        // Replace the file a link points to, not the link; keep its mode.
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::canonical(target, error);
        if (!error) target = resolved;
        mode = status.st_mode & 07777;
        keepMode = true;
    }

    std::string tempPath;
    const int fd = CreateTemporaryBeside(target, mode, tempPath);
    if (fd < 0) return failed(WriteResult::CannotCreate, errno);
    // The creation mode was narrowed by the umask; an existing file's mode
    // is restored exactly.
    errno = 0;
    bool complete = WriteImage(fd, image);
    if (complete && keepMode) complete = ::fchmod(fd, mode) == 0;
    if (complete) complete = ::fsync(fd) == 0;
    if (::close(fd) != 0) complete = false;
    if (complete) complete = ::rename(tempPath.c_str(), target.c_str()) == 0;
    const int error = errno;
    if (!complete) ::unlink(tempPath.c_str());
    ReleaseTemporaryFile(tempPath);
    return complete ? WriteResult::Written : failed(WriteResult::WriteFailed, error);
}

WriteResult WriteCompiledMap(BspNode* root, MapData& map) {
    ProgressSink& sink = CurrentSink();
    CompiledMapImage image;
    WriteResult result = WriteResult::WriteFailed;
    std::string reason = "the level is too large for the file format's 32-bit offsets";
    const bool built = BuildCompiledMap(root, map, image);
    // Asked for once, just before the file is created.
    const std::string path = sink.OutputPath();
    if (built) result = WriteCompiledMapFile(path, image, &reason);
    if (result == WriteResult::CannotCreate) sink.AddStage("Unable to create output file.");
    if (result == WriteResult::WriteFailed) sink.AddStage("Unable to write output file.");
    if (result != WriteResult::Written)
        sink.AddStage(path.empty() ? std::string("No output path was given.") : path + ": " + reason);
    return result;
}

}  // namespace vexra
