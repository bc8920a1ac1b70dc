/*
 * Reads a compiled map, condenses it into one record of figures and prints that record as text or
 * JSON, together with the result of a validity check. RunInfoCommand drives it: load the bytes,
 * parse them, summarise, check, print. A failure to load or parse ends the run before the summary,
 * while a broken invariant is reported after it. Both printers only format the finished record, so
 * a new figure is gathered in SummarizeCompiledMap and then written out in each of them.
 */
#include "app/cli/info_command.h"

#include <algorithm>
#include <bit>
#include <cstdio>

namespace vexra {

namespace {

// The format must take exactly one double. Output longer than 63 characters is cut off by
// snprintf.
std::string Number(double value, const char* format = "%.1f") {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One decimal place, so 64 of 256 gives "25.0%". A map without texels has a whole of 0, which must
// not be divided by.
std::string Percent(int64_t part, int64_t whole) {
    return whole > 0 ? Number(100.0 * static_cast<double>(part) / static_cast<double>(whole)) + "%" : "0%";
}

// A JSON string: quotes, backslashes and control bytes escaped; bytes above
// 0x7F (names are raw bytes, not necessarily UTF-8) as \u00XX.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7E) {
            // An escape is six characters and the terminating zero, which fits because a byte
            // never needs more than the four hex digits.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string Plural(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

double CompiledMapSummary::VisibleDensity() const {
    // Multiplies as doubles, since the square of a large leaf count would overflow int32. With 4
    // leaves and 6 set bits the density is 6 / 16 = 0.375; without leaves it is 0.
    const double pairs = static_cast<double>(leafCount) * static_cast<double>(leafCount);
    return pairs > 0.0 ? static_cast<double>(visiblePairs) / pairs : 0.0;
}

// Gathers the figures in separate passes over faces, nodes, leaves, visibility rows and texels.
// The node pass must come before the leaf pass, which reads the depths it stores.
CompiledMapSummary SummarizeCompiledMap(const CompiledMap& map, int64_t fileBytes) {
    CompiledMapSummary s;
    s.fileBytes = fileBytes;
    s.vertexCount = static_cast<int32_t>(map.vertices.size());
    s.texInfoCount = static_cast<int32_t>(map.texInfos.size());
    s.faceCount = map.FaceCount();
    s.leafCount = map.LeafCount();
    s.nodeCount = map.NodeCount();
    s.rowBytes = map.rowBytes;

    // One entry per slot in the map's order, so that a face's textureIndex indexes this list
    // directly. Textures no face uses stay listed with 0 faces.
    for (const std::string& name : map.textures) s.textures.push_back({name, 0});
    std::vector<bool> used(map.vertices.size(), false);
    for (size_t f = 0; f < map.faces.size(); ++f) {
        const CompiledFace& face = map.faces[f];
        const auto count = static_cast<int32_t>(face.vertexIndices.size());
        // The first face seeds the minimum; starting from the field's default of 0, it could never
        // rise.
        s.minFaceVertices = f == 0 ? count : std::min(s.minFaceVertices, count);
        s.maxFaceVertices = std::max(s.maxFaceVertices, count);
        if (face.textureIndex >= 0 && static_cast<size_t>(face.textureIndex) < s.textures.size())
            ++s.textures[static_cast<size_t>(face.textureIndex)].faces;
        for (const int32_t index : face.vertexIndices)
            if (index >= 0 && static_cast<size_t>(index) < used.size()) used[static_cast<size_t>(index)] = true;
    }
    s.unusedVertices = static_cast<int32_t>(std::count(used.begin(), used.end(), false));

    // Depth through parent numbers; a parent that does not come before its
    // child (only in an invalid file) starts a new path, so this always ends.
    std::vector<int32_t> nodeDepth(map.nodes.size(), 1);
    for (size_t i = 0; i < map.nodes.size(); ++i) {
        const int32_t parent = map.nodes[i].parent;
        // Parent numbers count from 1, so parent p is the node at index p - 1. Requiring p <= i
        // means that node was handled earlier and its depth is final, which lets one pass do: node
        // 0 has depth 1, node 1 with parent 1 gets 2, node 2 with parent 2 gets 3.
        if (parent >= 1 && static_cast<size_t>(parent) <= i)
            nodeDepth[i] = nodeDepth[static_cast<size_t>(parent - 1)] + 1;
        s.treeDepth = std::max(s.treeDepth, nodeDepth[i]);
    }
    for (size_t i = 0; i < map.leaves.size(); ++i) {
        const CompiledLeaf& leaf = map.leaves[i];
        // Unlike a node, a leaf may name any node as its parent, because all node depths are known
        // by now.
        const bool hasParent = leaf.parent >= 1 && static_cast<size_t>(leaf.parent) <= nodeDepth.size();
        // The leaf itself counts as a record: below a node of depth 3 it makes 4, and without a
        // usable parent it makes 1.
        s.treeDepth = std::max(s.treeDepth, hasParent ? nodeDepth[static_cast<size_t>(leaf.parent - 1)] + 1 : 1);
        s.minFacesPerLeaf = i == 0 ? leaf.faceCount : std::min(s.minFacesPerLeaf, leaf.faceCount);
        s.maxFacesPerLeaf = std::max(s.maxFacesPerLeaf, leaf.faceCount);
    }

    // Marks that the minimum has been seeded. The row number cannot tell, since the first rows may
    // be empty.
    bool anySet = false;
    for (int32_t m = 0; m < s.leafCount; ++m) {
        int32_t visible = 0;
        // Each leaf owns rowBytes consecutive bytes with one bit per visible leaf: with 2 bytes a
        // row, the row of leaf 3 starts at byte 6. The size_t casts keep the offset from
        // overflowing int32.
        for (int32_t b = 0; b < s.rowBytes; ++b)
            visible += std::popcount(map.visibility[static_cast<size_t>(m) * static_cast<size_t>(s.rowBytes) +
                                                    static_cast<size_t>(b)]);
        s.visiblePairs += visible;
        // Empty rows are counted apart and skipped, or a single one would pull the minimum down to
        // 0.
        if (visible == 0) {
            ++s.leavesWithoutSet;
            continue;
        }
        s.minVisible = anySet ? std::min(s.minVisible, visible) : visible;
        s.maxVisible = std::max(s.maxVisible, visible);
        anySet = true;
    }

    double brightness = 0.0;
    for (int32_t f = 0; f < s.faceCount; ++f) {
        int32_t black = 0;
        int32_t marker = 0;
        // A light map is 16 x 16 texels, hence the 256 in the whole-face tests and in the total
        // below.
        for (int v = 0; v < 16; ++v) {
            for (int u = 0; u < 16; ++u) {
                const uint8_t* t = map.Texel(f, u, v);
                if (t[0] == 0 && t[1] == 0 && t[2] == 0) ++black;
                if (t[0] == MARKER_RED[0] && t[1] == MARKER_RED[1] && t[2] == MARKER_RED[2]) ++marker;
                s.maxChannel = std::max({s.maxChannel, int32_t{t[0]}, int32_t{t[1]}, int32_t{t[2]}});
                // Dividing by 3.0 keeps the fraction: (10, 20, 40) adds 23.33, not 23.
                brightness += (t[0] + t[1] + t[2]) / 3.0;
            }
        }
        s.blackTexels += black;
        s.markerTexels += marker;
        // Counted per face first, because only a face whose 256 texels all match is entirely black
        // or entirely marker.
        if (black == 256) ++s.blackFaces;
        if (marker == 256) ++s.markerFaces;
    }
    // Widened before multiplying; in int32 the product would overflow from 8388608 faces on.
    s.texels = int64_t{s.faceCount} * 256;
    s.meanBrightness = s.texels > 0 ? brightness / static_cast<double>(s.texels) : 0.0;
    return s;
}

// Ranges are left out where there is nothing to range over, so an empty map does not show "0 to
// 0".
void PrintSummaryText(const std::string& path, const CompiledMapSummary& s, std::ostream& out) {
    out << path << ": compiled map, " << s.fileBytes << " bytes\n";
    out << "  vertices  " << s.vertexCount << " (" << s.unusedVertices << " used by no face)\n";
    out << "  texinfos  " << s.texInfoCount << "\n";
    out << "  textures  " << s.textures.size() << "\n";
    out << "  faces     " << s.faceCount;
    if (s.faceCount > 0) out << " (" << s.minFaceVertices << " to " << s.maxFaceVertices << " vertices each)";
    out << "\n  leaves    " << s.leafCount;
    if (s.leafCount > 0)
        out << " (" << s.minFacesPerLeaf << " to " << s.maxFacesPerLeaf << " faces each, "
            << Number(static_cast<double>(s.faceCount) / s.leafCount) << " on average)";
    out << "\n  nodes     " << s.nodeCount << " (tree depth " << s.treeDepth << ")\n";

    if (!s.textures.empty()) {
        // Names as stored: quotes written in the map are part of a name.
        out << "textures (slot, name, faces):\n";
        for (size_t i = 0; i < s.textures.size(); ++i)
            out << "  " << i << "  " << s.textures[i].name << "  " << s.textures[i].faces << "\n";
    }

    // The density is a fraction and is scaled to a percentage here, 0.375 to "37.5%". The pair
    // total is computed in int64 for the same reason as the texel total.
    out << "visibility: " << s.leafCount << " rows of " << s.rowBytes << " bytes; " << s.visiblePairs << " of "
        << int64_t{s.leafCount} * s.leafCount << " leaf pairs visible ("
        << Number(100.0 * s.VisibleDensity()) << "%)";
    // True when at least one leaf has a set; otherwise minVisible and maxVisible still hold their
    // defaults.
    if (s.leafCount > s.leavesWithoutSet)
        out << "; " << s.minVisible << " to " << s.maxVisible << " leaves per set";
    out << "; " << Plural(s.leavesWithoutSet, "leaf", "leaves") << " without a set\n";

    out << "light maps: " << s.texels << " texels, mean brightness " << Number(s.meanBrightness)
        << ", brightest channel " << s.maxChannel << "\n";
    out << "  black texels   " << s.blackTexels << " (" << Percent(s.blackTexels, s.texels) << "); "
        << Plural(s.blackFaces, "face", "faces") << " entirely black\n";
    out << "  marker texels  " << s.markerTexels << " (" << Percent(s.markerTexels, s.texels) << "); "
        << Plural(s.markerFaces, "face", "faces") << " without patches (all marker red)\n";
}

// Writes the same keys for every map, with zeros where the text form leaves a range out, so that
// scripts need not test for them. Only "error" depends on the outcome.
void PrintSummaryJson(const std::string& path, const CompiledMapSummary& s, const std::string& violation,
                      std::ostream& out) {
    out << "{\n  \"path\": " << JsonString(path) << ",\n  \"bytes\": " << s.fileBytes << ",\n";
    if (violation.empty()) {
        out << "  \"valid\": true,\n";
    } else {
        // Inserted as it is, without quoting, so the caller must pass finished JSON.
        out << "  \"valid\": false,\n  \"error\": " << violation << ",\n";
    }
    out << "  \"counts\": {\"vertices\": " << s.vertexCount << ", \"unusedVertices\": " << s.unusedVertices
        << ", \"texInfos\": " << s.texInfoCount << ", \"textures\": " << s.textures.size()
        << ", \"faces\": " << s.faceCount << ", \"leaves\": " << s.leafCount << ", \"nodes\": " << s.nodeCount
        << "},\n";
    out << "  \"treeDepth\": " << s.treeDepth << ",\n";
    out << "  \"textures\": [";
    // The comma goes before each entry but the first, as JSON allows none after the last.
    for (size_t i = 0; i < s.textures.size(); ++i)
        out << (i ? ", " : "") << "{\"slot\": " << i << ", \"name\": " << JsonString(s.textures[i].name)
            << ", \"faces\": " << s.textures[i].faces << "}";
    out << "],\n";
    out << "  \"faceVertices\": {\"min\": " << s.minFaceVertices << ", \"max\": " << s.maxFaceVertices << "},\n";
    out << "  \"facesPerLeaf\": {\"min\": " << s.minFacesPerLeaf << ", \"max\": " << s.maxFacesPerLeaf
        << ", \"mean\": "
        << Number(s.leafCount > 0 ? static_cast<double>(s.faceCount) / s.leafCount : 0.0, "%.6g") << "},\n";
    // Density stays a fraction from 0 to 1 here, with up to six significant digits, where the text
    // form prints a percentage.
    out << "  \"visibility\": {\"rowBytes\": " << s.rowBytes << ", \"visiblePairs\": " << s.visiblePairs
        << ", \"density\": " << Number(s.VisibleDensity(), "%.6g") << ", \"leavesWithoutSet\": "
        << s.leavesWithoutSet << ", \"minVisible\": " << s.minVisible << ", \"maxVisible\": " << s.maxVisible
        << "},\n";
    out << "  \"lightMaps\": {\"texels\": " << s.texels << ", \"blackTexels\": " << s.blackTexels
        << ", \"markerTexels\": " << s.markerTexels << ", \"blackFaces\": " << s.blackFaces
        << ", \"markerFaces\": " << s.markerFaces << ", \"maxChannel\": " << s.maxChannel
        << ", \"meanBrightness\": " << Number(s.meanBrightness, "%.6g") << "}\n";
    out << "}\n";
}

int RunInfoCommand(const std::string& path, const InfoOptions& options, std::ostream& out, std::ostream& err) {
    std::vector<uint8_t> bytes;
    CompiledMap map;
    std::optional<FormatError> error = LoadCompiledMapBytes(path, bytes);
    // Parses only what was loaded; either failure ends up in `error` and takes the same way out.
    if (!error) error = ParseCompiledMap(bytes, map);
    // Builds the JSON object for a failure, shared by the early exit and the full report. A
    // negative lump number stands for no particular lump and becomes null.
    auto describe = [&](const FormatError& failure) {
        return "{\"lump\": " + (failure.lump >= 0 ? JsonString(LumpName(failure.lump)) : std::string("null")) +
               ", \"record\": " + std::to_string(failure.record) + ", \"message\": " + JsonString(failure.Describe()) +
               "}";
    };
    if (error) {
        // Not even split into its lumps: nothing to summarise.
        err << "vexra info: " << path << ": " << error->Describe() << "\n";
        // Scripts still get a complete JSON object on `out`, with "valid" and "error" but none of
        // the figures.
        if (options.json)
            out << "{\n  \"path\": " << JsonString(path) << ",\n  \"valid\": false,\n  \"error\": " << describe(*error)
                << "\n}\n";
        return INFO_EXIT_INVALID;
    }

    // Every file is checked: what a file that breaks an invariant holds is
    // still shown, then the violation, and the command fails.
    const CompiledMapSummary summary = SummarizeCompiledMap(map, static_cast<int64_t>(bytes.size()));
    const std::optional<FormatError> violation = CheckCompiledMap(map);
    if (options.json) {
        // The empty string is what tells the printer that the map is valid.
        PrintSummaryJson(path, summary, violation ? describe(*violation) : std::string(), out);
    } else {
        PrintSummaryText(path, summary, out);
        out << (violation ? "check: INVALID, " + violation->Describe() : std::string("check: every invariant holds"))
            << "\n";
    }
    if (!violation) return INFO_EXIT_OK;
    // Said on `err` as well as in the report, so the reason still shows when `out` goes into a
    // file or a pipe.
    err << "vexra info: " << path << ": " << violation->Describe() << "\n";
    return INFO_EXIT_INVALID;
}

}  // namespace vexra
