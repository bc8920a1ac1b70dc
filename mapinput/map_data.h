// The loaded map: faces cut from the world's brushes and the three tables of
// distinct planes, texture names and texture-axis records whose numbers the
// compiled map uses as indexes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "mapinput/light_value.h"

namespace vexra {

// Texture axes of a face; also the 44-byte record of the compiled map.
struct TexInfo {
    Vector3 uAxis;
    Vector3 vAxis;
    int32_t uOffset = 0;
    int32_t vOffset = 0;
    float uScale = 0.0f;
    float vScale = 0.0f;
    float rotation = 0.0f;  // degrees, as read; not part of the table key
};

inline constexpr int32_t NO_ENTRY = -1;

// Table entries. Each table is an unbalanced binary search tree in the order
// keys are first met: firstChild holds greater keys, secondChild smaller
// ones. Children are positions in the table's entry array (NO_ENTRY for
// none); the root is entry 0.
struct PlaneEntry {
    Plane plane;
    int32_t index = 0;
    int32_t firstChild = NO_ENTRY;
    int32_t secondChild = NO_ENTRY;
};

struct TextureEntry {
    LightValue light;  // filled by the light table
    std::string name;  // exact token text, quotes included
    int32_t index = 0;
    int32_t firstChild = NO_ENTRY;
    int32_t secondChild = NO_ENTRY;
};

struct TexInfoEntry {
    TexInfo value;
    int32_t index = 0;
    int32_t firstChild = NO_ENTRY;
    int32_t secondChild = NO_ENTRY;
};

template <typename Entry>
struct EntryTable {
    std::vector<Entry> entries;  // entries[0] is the root when not empty
    bool Empty() const { return entries.empty(); }
};

using PlaneTable = EntryTable<PlaneEntry>;
using TextureTable = EntryTable<TextureEntry>;
using TexInfoTable = EntryTable<TexInfoEntry>;

struct Face {
    Polygon polygon;                  // outline with its texture indexes
    int32_t texInfo = NO_ENTRY;       // entry in texInfos
    int32_t texture = NO_ENTRY;       // entry in textures
    // Entry in planes; equal values mean the same plane. In the tree build's
    // face sets it is NO_ENTRY once the plane split a set above.
    int32_t plane = NO_ENTRY;
};

// A brush as read: the planes of its sides, in the loader's frame, their
// normals pointing out of the brush.
struct Brush {
    std::vector<Plane> planes;
};

// The loaded map, and the face-set record of the tree build.
struct MapData {
    TexInfoTable texInfos;
    TextureTable textures;
    PlaneTable planes;
    std::deque<Face> faces;  // the most recently read first (the list head)
    // The brushes whose faces were read, in file order. The tree build's
    // face sets leave it empty.
    std::vector<Brush> brushes;
    int32_t textureCount = 0;
    int32_t texInfoCount = 0;
    // The half-size of the squares that faces and portals are cut from:
    // BASE_POLYGON_HALF_SIZE unless the level was loaded to fit them.
    float baseHalfSize = BASE_POLYGON_HALF_SIZE;
    // Tree build only: true when no face of the set refers to a plane entry.
    bool isLeafSet = false;

    int32_t FaceCount() const { return static_cast<int32_t>(faces.size()); }
};

// How a map is read beyond the world entity's brushes. The defaults read
// the world alone.
struct LoadOptions {
    // Brushes of func_group, func_detail and func_detail_* entities are
    // compiled with the world's, in file order (IsGroupClass).
    bool withGroups = false;
    // A brush whose every side carries a tool texture (IsToolTexture) is
    // not compiled, unless every side is SKIP (IsSkipTexture): such brushes
    // are solid walls whose sides are not drawn, and they seal levels.
    bool skipToolBrushes = false;
    // A brush of fewer than four sides bounds no space (sheets and wedges
    // that only the squares close, as decompiled maps hold) and is not
    // compiled.
    bool skipOpenBrushes = false;
    // The squares are sized to the level's extent (FitBaseHalfSize) rather
    // than BASE_POLYGON_HALF_SIZE, never smaller.
    bool fitLevel = false;
};

// What reading a map file met, for the front ends to say when a map gives
// nothing to compile or cannot be read to its end, and for the summary of
// what was loaded.
struct MapLoadReport {
    int64_t fileBytes = 0;
    int32_t entities = 0;       // "classname" keys met
    int32_t worldEntities = 0;  // of them, world entities
    int32_t worldBrushes = 0;   // world brushes with at least one side read
    // Brushes with at least one side read from group and detail entities
    // (with LoadOptions::withGroups only).
    int32_t groupBrushes = 0;
    // Of the world and group brushes read, those left out as tool brushes
    // (with LoadOptions::skipToolBrushes only).
    int32_t toolBrushes = 0;
    // Brushes of fewer than four sides left out (with
    // LoadOptions::skipOpenBrushes only).
    int32_t openBrushes = 0;
    // Sides written in the classic form (offsets, rotation and scales with
    // no bracketed axes), and brushes that mix that form with the bracketed
    // one (each side is read in its own form).
    int32_t classicSides = 0;
    int32_t mixedFormBrushes = 0;
    // Sides followed by the trailing integers (contents, flags, value) that
    // the other engine family writes; they are skipped.
    int32_t sidesWithTrailingIntegers = 0;
    // Texture names that begin with "{" (read whole, brace included).
    int32_t braceNames = 0;
    // The farthest brush corner of the compiled brushes from the origin, and
    // the box of those corners, in the loader's frame (an empty box, min
    // above max, when no brush is closed).
    double levelReach = 0.0;
    Vector3 levelMin{1.0f, 1.0f, 1.0f};
    Vector3 levelMax{-1.0f, -1.0f, -1.0f};
    // Faces of closed brushes that reach past the square they were cut
    // from and lose their parts beyond it (MapData::baseHalfSize).
    int32_t facesPastSquare = 0;
    // Where reading stopped: the end of the file, or the token of a world
    // brush side that could not be read (reading then ends the world entity
    // early, and the brushes after it are not read).
    bool stoppedEarly = false;
    int32_t stopLine = 0;
    int32_t stopColumn = 0;
    std::string stopToken;  // the token found there; empty at the end of the file
    // Where the last token read began (0 and 0 for a file without tokens):
    // an unclosed quote runs from there to the end of the file.
    int32_t lastTokenLine = 0;
    int32_t lastTokenColumn = 0;
    // The first quoted token that spans lines, which a quote left open
    // makes (0 and 0 for none).
    int32_t spanningQuoteLine = 0;
    int32_t spanningQuoteColumn = 0;
};

// False only when the file cannot be opened. The report, when given, says
// what reading met.
bool LoadMap(const std::string& path, MapData& map, MapLoadReport* report = nullptr,
             const LoadOptions& options = {});

// The entity classes whose brushes LoadOptions::withGroups compiles with the
// world: func_group (an editor's groups and layers), func_detail and every
// func_detail_* variant. Compared exactly, without quotes.
bool IsGroupClass(std::string_view className);

// Whether a texture name is one of the tool textures (TOOL_TEXTURES in
// map_loader.cpp): compared without case, after dropping the name's quotes,
// any folder ("tools/clip", "common/clip", "e1u1/clip") and a "tools" prefix
// ("toolsclip").
bool IsToolTexture(std::string_view name);
// Whether a texture name is SKIP, compared as IsToolTexture compares.
bool IsSkipTexture(std::string_view name);

// The smallest half-size of the base squares, rounded up to a multiple of
// 64, whose squares cover every point within `reach` of the origin plus a
// margin of FIT_LEVEL_MARGIN, whatever their planes' orientation;
// BASE_POLYGON_HALF_SIZE when that is larger.
float FitBaseHalfSize(double reach);
inline constexpr double FIT_LEVEL_MARGIN = 64.0;
// Releases tables and faces; the record is empty afterwards.
void FreeMapData(MapData& map);

// Numbers every entry in pre-order (entry, greater keys, smaller keys) from
// 0 and returns the count.
int32_t NumberEntries(PlaneTable& table);
int32_t NumberEntries(TextureTable& table);
int32_t NumberEntries(TexInfoTable& table);
// array[entry.index] = entry.plane; the array is resized to the entry count.
void FillPlaneArray(std::vector<Plane>& array, const PlaneTable& table);

// The entry holding the key, found or newly added.
int32_t InsertPlane(PlaneTable& table, const Plane& key);
int32_t InsertTexture(TextureTable& table, const std::string& name);
int32_t InsertTexInfo(TexInfoTable& table, const TexInfo& key);

// Cuts each of the first `sides` faces of the list (one brush's faces) by
// the planes of the others, keeping the part behind them; a face cut away
// completely keeps an empty polygon.
void ClipBrushFaces(MapData& map, int32_t sides);

// polygon.textureIndex and texInfoIndex from the entries' numbers.
void AssignFaceIndices(MapData& map);

}  // namespace vexra
