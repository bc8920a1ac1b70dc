#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "mapinput/level_extent.h"
#include "mapinput/map_data.h"
#include "mapinput/table_index.h"
#include "mapinput/tokenizer.h"

namespace vexra {

namespace {

// The tool textures: brushes made of them exist for collision, triggers,
// other compilers' visibility hints or the editor, not to be seen. With
// LoadOptions::skipToolBrushes a brush whose every side carries one of
// them is not compiled. Upper case; IsToolTexture drops folders, a "tools"
// prefix and case first. Names of invisible faces that seal a level
// (NODRAW, CAULK, NULL) are not here: leaving their brushes out would open
// the level.
constexpr std::array<std::string_view, 21> TOOL_TEXTURES = {
    "CLIP",        // blocks players and monsters, never drawn
    "PLAYERCLIP",  // the same for players only
    "MONSTERCLIP", "NPCCLIP",  // the same for monsters only
    "WEAPCLIP",    // the same for shots only
    "CLIPBEVEL",   // collision with bevelled edges
    "CLIPHULL1", "CLIPHULL2", "CLIPHULL3",  // collision of one hull size
    "BEVEL",       // shapes the collision hulls' edges only
    "TRIGGER",     // trigger volumes (doors, teleporters, level changes)
    "AAATRIGGER",  // the same, named to sort first in a texture file
    "ORIGIN",      // marks the turning point of a moving brush entity
    "HINT",        // a splitting plane for another compiler's visibility
    "HINTSKIP",    // the other sides of a hint brush
    "SKIP",        // sides another compiler drops
    "*WATERSKIP", "*SLIMESKIP", "*LAVASKIP",  // the undrawn sides of a liquid
    "AREAPORTAL",  // marks a door's opening between areas
    "SOLIDHINT",   // a hint that also splits solid space
};

// The texture axes of a side written in the classic form, which gives no
// axes of its own: of six axis-aligned directions (up, down, and the four
// walls), the first that lies closest to the side's normal picks a pair of
// base axes, which the rotation turns in their own plane. The pair and the
// turn are those of the format, in the file's frame (z up); the result is
// what an editor writes for the side in the bracketed form, so the
// rotation step of the bracketed form follows as for any bracketed side.
// Computed in double, each component rounded once; multiples of 90
// degrees are exact.
void ClassicAxes(const Plane& plane, float rotation, Vector3& uAxis, Vector3& vAxis) {
    struct BaseAxes {
        double normal[3];
        double u[3];
        double v[3];
    };
    static constexpr BaseAxes BASE_AXES[6] = {
        {{0, 0, 1}, {1, 0, 0}, {0, -1, 0}},   // floor
        {{0, 0, -1}, {1, 0, 0}, {0, -1, 0}},  // ceiling
        {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}},   // wall facing +x
        {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},  // wall facing -x
        {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},   // wall facing +y
        {{0, -1, 0}, {1, 0, 0}, {0, 0, -1}},  // wall facing -y
    };
    // The side's normal in the file's frame: the loader's y is the file's z.
    const double normal[3] = {plane.normal.x, plane.normal.z, plane.normal.y};
    int best = 0;
    double bestDot = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double* n = BASE_AXES[i].normal;
        const double dot = normal[0] * n[0] + normal[1] * n[1] + normal[2] * n[2];
        // The first of equals wins.
        if (dot > bestDot) {
            bestDot = dot;
            best = i;
        }
    }
    double u[3] = {BASE_AXES[best].u[0], BASE_AXES[best].u[1], BASE_AXES[best].u[2]};
    double v[3] = {BASE_AXES[best].v[0], BASE_AXES[best].v[1], BASE_AXES[best].v[2]};

    double degrees = std::fmod(static_cast<double>(rotation), 360.0);
    if (degrees < 0.0) degrees += 360.0;
    double sine = 0.0;
    double cosine = 1.0;
    if (degrees == 90.0) {
        sine = 1.0;
        cosine = 0.0;
    } else if (degrees == 180.0) {
        cosine = -1.0;
    } else if (degrees == 270.0) {
        sine = -1.0;
        cosine = 0.0;
    } else if (degrees != 0.0 && std::isfinite(degrees)) {
        const double radians = degrees * (3.14159265358979323846 / 180.0);
        sine = std::sin(radians);
        cosine = std::cos(radians);
    }
    // The turn acts on the two coordinates the base axes run along: the
    // first the u axis uses and the first the v axis uses.
    const int s = u[0] != 0.0 ? 0 : (u[1] != 0.0 ? 1 : 2);
    const int t = v[0] != 0.0 ? 0 : (v[1] != 0.0 ? 1 : 2);
    for (double* axis : {u, v}) {
        const double turnedS = cosine * axis[s] - sine * axis[t];
        const double turnedT = sine * axis[s] + cosine * axis[t];
        axis[s] = turnedS;
        axis[t] = turnedT;
    }
    // Rounded once; + 0.0 writes a zero without its sign, as an editor does.
    auto component = [](double value) { return static_cast<float>(value + 0.0); };
    uAxis = Vector3(component(u[0]), component(u[2]), component(u[1]));
    vAxis = Vector3(component(v[0]), component(v[2]), component(v[1]));
}

// Reads map files into the brushes of the entities that are compiled: the
// world entities, and with LoadOptions::withGroups the group and detail
// entities.
//
// Parsing is positional: only the opening "(" of a point and the opening "["
// of a texture-axis block are checked; everything else is taken where it
// stands. One token variable serves the whole file, so a read that finds the
// input ended leaves the previous token in place and the numbers converted
// from it are those of that token. Two places look one token ahead (and
// push it back when it is not theirs): a texture name that begins with "{",
// and the integers that may follow a side's scales.
class MapReader {
public:
    explicit MapReader(const LoadOptions& options) : m_options(options) {}

    bool Open(const std::string& path) { return m_reader.Open(path); }

    // One side as read, in the loader's frame.
    struct Side {
        Plane plane;
        std::string name;  // exact text, quotes included
        TexInfo texInfo;
    };
    struct ParsedBrush {
        std::vector<Side> sides;
    };

    // Every "classname" "worldspawn" pair starts a world entity (and with
    // withGroups every group or detail class a group entity); every other
    // token of the file is skipped.
    void ReadFile() {
        while (Next()) {
            if (!m_token.Matches("\"classname\"")) continue;
            ++m_report.entities;
            if (!Next()) break;
            if (m_token.Matches("\"worldspawn\"")) {
                ++m_report.worldEntities;
                ReadEntityBody(true);
            } else if (m_options.withGroups && IsQuotedGroupClass(m_token.Str())) {
                ReadEntityBody(false);
            }
        }
        m_report.lastTokenLine = m_reader.TokenLine();
        m_report.lastTokenColumn = m_reader.TokenColumn();
        m_reader.Close();
    }

    MapLoadReport& Report() { return m_report; }
    // The brushes to compile, in file order.
    std::vector<ParsedBrush>& Brushes() { return m_brushes; }

private:
    static bool IsQuotedGroupClass(const std::string& token) {
        return token.size() >= 2 && token.front() == '"' && token.back() == '"' &&
               IsGroupClass(std::string_view(token).substr(1, token.size() - 2));
    }

    // A token that begins a number: an optional sign, then a digit, or a
    // point and a digit.
    static bool IsNumber(const TokenString& token) {
        std::string_view text(token.Str());
        if (!token.Present() || text.empty()) return false;
        if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
        if (!text.empty() && text.front() == '.') text.remove_prefix(1);
        return !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())) != 0;
    }

    bool Next() {
        if (!m_reader.NextToken(m_token)) return false;
        const std::string& text = m_token.Str();
        if (m_report.spanningQuoteLine == 0 && !text.empty() && text.front() == '"' &&
            text.find('\n') != std::string::npos) {
            m_report.spanningQuoteLine = m_reader.TokenLine();
            m_report.spanningQuoteColumn = m_reader.TokenColumn();
        }
        return true;
    }
    float NextFloat() {
        Next();
        return m_token.ToFloat();
    }
    int32_t NextInt() {
        Next();
        return m_token.ToInt();
    }

    // Until "}" (true) or the end of the input (false). Key/value pairs are
    // skipped wherever they stand.
    bool ReadEntityBody(bool world) {
        while (Next()) {
            if (m_token.Matches("}")) return true;
            if (m_token.Matches("{")) ReadBrush(world);
        }
        return false;
    }

    // Sides until one cannot be read; in a well-formed file the failed "("
    // test consumes the brush's closing "}". A brush may write each side in
    // either form; one that mixes them is counted.
    void ReadBrush(bool world) {
        ParsedBrush brush;
        bool classic = false;
        bool bracketed = false;
        for (;;) {
            Side side;
            int32_t pointsRead = 0;
            if (!ReadFacePlane(side.plane, pointsRead)) {
                // A brush ends at its "}" in place of a side's first point;
                // anything else there is a side that cannot be read.
                if (!(pointsRead == 0 && m_token.Matches("}")) && !m_reader.AtEnd()) NoteUnreadSide(world);
                break;
            }
            if (!Next()) break;
            side.name = ReadTextureName();
            bool classicSide = false;
            if (!ReadTexInfo(side.plane, side.texInfo, classicSide)) {
                if (!m_reader.AtEnd()) NoteUnreadSide(world);
                break;
            }
            (classicSide ? classic : bracketed) = true;
            if (classicSide) ++m_report.classicSides;
            SkipTrailingIntegers();
            brush.sides.push_back(std::move(side));
        }
        if (brush.sides.empty()) return;
        ++(world ? m_report.worldBrushes : m_report.groupBrushes);
        if (classic && bracketed) ++m_report.mixedFormBrushes;
        auto every = [&](bool (*test)(std::string_view)) {
            return std::all_of(brush.sides.begin(), brush.sides.end(),
                               [&](const Side& side) { return test(side.name); });
        };
        if (m_options.skipOpenBrushes && brush.sides.size() < 4) {
            ++m_report.openBrushes;
            return;
        }
        if (m_options.skipToolBrushes && every(IsToolTexture) && !every(IsSkipTexture)) {
            ++m_report.toolBrushes;
            return;
        }
        m_brushes.push_back(std::move(brush));
    }

    // The first side that cannot be read ends its world entity early.
    void NoteUnreadSide(bool world) {
        if (!world || m_report.stoppedEarly) return;
        m_report.stoppedEarly = true;
        m_report.stopLine = m_reader.TokenLine();
        m_report.stopColumn = m_reader.TokenColumn();
        m_report.stopToken = m_token.Str();
    }

    // Three points "(" x z y ")": the file's second number is the height.
    bool ReadFacePlane(Plane& plane, int32_t& pointsRead) {
        Vector3 points[3];
        for (Vector3& point : points) {
            Next();
            if (!m_token.Matches("(")) return false;
            ++pointsRead;
            point.x = NextFloat();
            point.z = NextFloat();
            point.y = NextFloat();
            Next();  // ")", not checked
        }
        plane = Plane::FromPoints(points[0], points[1], points[2]);
        return true;
    }

    // The token just read. The tokenizer splits brackets from words, so a
    // name written {BLUE (a texture with see-through parts) arrives as "{"
    // and a word that touches it; joined they are the name. A "{" followed
    // by white space or a bracket stays a name of its own, as before.
    std::string ReadTextureName() {
        std::string name = m_token.Str();
        if (name != "{" || !Next()) return name;
        const std::string& next = m_token.Str();
        const bool word = !next.empty() && next.front() != '"' && next != "{" && next != "}" && next != "(" &&
                          next != ")" && next != "[" && next != "]";
        if (word && m_reader.TouchesPrevious()) {
            ++m_report.braceNames;
            return name + next;
        }
        m_reader.PushBack();
        return name;
    }

    // Bracketed: "[" ux uz uy uoff "]" "[" vx vz vy voff "]" rotation uscale
    // vscale. Classic: uoff voff rotation uscale vscale, with the axes the
    // side's plane chooses (ClassicAxes). Either way, a rotation turns the
    // axes afterwards. False (the side cannot be read) when neither "[" nor
    // a number follows the name.
    bool ReadTexInfo(const Plane& plane, TexInfo& texInfo, bool& classic) {
        Next();
        if (m_token.Matches("[")) {
            texInfo.uAxis.x = NextFloat();
            texInfo.uAxis.z = NextFloat();
            texInfo.uAxis.y = NextFloat();
            texInfo.uOffset = NextInt();
            Next();
            Next();
            texInfo.vAxis.x = NextFloat();
            texInfo.vAxis.z = NextFloat();
            texInfo.vAxis.y = NextFloat();
            texInfo.vOffset = NextInt();
            Next();
            texInfo.rotation = NextFloat();
            texInfo.uScale = NextFloat();
            texInfo.vScale = NextFloat();
        } else if (IsNumber(m_token)) {
            classic = true;
            texInfo.uOffset = m_token.ToInt();
            texInfo.vOffset = NextInt();
            texInfo.rotation = NextFloat();
            texInfo.uScale = NextFloat();
            texInfo.vScale = NextFloat();
            ClassicAxes(plane, texInfo.rotation, texInfo.uAxis, texInfo.vAxis);
        } else {
            return false;
        }

        // Unrotated axes stay exactly as written (not normalised).
        if (texInfo.rotation != 0.0f) {
            const Vector3 axis = Cross(texInfo.vAxis, texInfo.uAxis);
            const float angle =
                static_cast<float>(static_cast<double>(texInfo.rotation) * 3.14159 / 180.0);
            Matrix4 rotation = Matrix4::Identity();
            rotation.AxisRotation(axis, angle);
            texInfo.uAxis = Normalized(TransformPoint(texInfo.uAxis, rotation));
            texInfo.vAxis = Normalized(TransformPoint(texInfo.vAxis, rotation));
        }
        return true;
    }

    // The other engine family writes contents, flags and value after the
    // scales. Up to three numbers there are skipped; the first token that
    // is not one (the next side's "(", the brush's "}") is pushed back.
    void SkipTrailingIntegers() {
        bool skipped = false;
        for (int k = 0; k < 3; ++k) {
            if (!Next()) break;
            if (!IsNumber(m_token)) {
                m_reader.PushBack();
                break;
            }
            skipped = true;
        }
        if (skipped) ++m_report.sidesWithTrailingIntegers;
    }

    LoadOptions m_options;
    MapLoadReport m_report;
    TokenReader m_reader;
    TokenString m_token;
    std::vector<ParsedBrush> m_brushes;
};

// The faces of the brushes read, brush by brush in file order, each side on
// a square of the map's half-size and cut by its brush's other sides.
void BuildFaces(const std::vector<MapReader::ParsedBrush>& brushes, MapData& map) {
    TableIndex<PlaneKeys> planes(map.planes);
    TableIndex<TextureKeys> textures(map.textures);
    TableIndex<TexInfoKeys> texInfos(map.texInfos);
    for (const MapReader::ParsedBrush& parsed : brushes) {
        Brush brush;
        int32_t sides = 0;
        bool clip = true;
        for (const MapReader::Side& side : parsed.sides) {
            Plane plane = side.plane;
            Polygon base;
            // The square may renormalise the plane; the table keeps the plane
            // as the square was built on.
            if (!MakeBasePolygon(map.baseHalfSize, plane, base)) {
                clip = false;
                break;
            }
            Face& face = map.faces.emplace_front();
            face.polygon.vertices = std::move(base.vertices);
            face.plane = planes.Insert(plane);
            face.texture = textures.Insert(side.name);
            face.texInfo = texInfos.Insert(side.texInfo);
            brush.planes.push_back(plane);
            ++sides;
        }
        // A square that could not be made ends its brush unclipped.
        if (!clip) continue;
        ClipBrushFaces(map, sides);
        if (sides > 0) map.brushes.push_back(std::move(brush));
    }
}

// Pre-order from 0: entry, first child's subtree (greater keys), second
// child's subtree (smaller keys). The explicit stack keeps a chain of any
// length off the call stack.
template <typename Entry>
int32_t NumberTable(EntryTable<Entry>& table) {
    if (table.entries.empty()) return 0;
    int32_t counter = 0;
    std::vector<int32_t> pending{0};
    while (!pending.empty()) {
        Entry& entry = table.entries[pending.back()];
        pending.pop_back();
        entry.index = counter++;
        // Pushed second so that it is numbered first.
        if (entry.secondChild != NO_ENTRY) pending.push_back(entry.secondChild);
        if (entry.firstChild != NO_ENTRY) pending.push_back(entry.firstChild);
    }
    return counter;
}

}  // namespace

bool LoadMap(const std::string& path, MapData& map, MapLoadReport* report, const LoadOptions& options) {
    MapReader reader(options);
    if (!reader.Open(path)) return false;
    reader.ReadFile();
    MapLoadReport& read = reader.Report();

    // The squares must be sized before the first face is cut from one.
    LevelExtent extent;
    for (const MapReader::ParsedBrush& brush : reader.Brushes()) {
        std::vector<Plane> planes;
        planes.reserve(brush.sides.size());
        for (const MapReader::Side& side : brush.sides) planes.push_back(side.plane);
        AddBrushToExtent(extent, planes);
    }
    map.baseHalfSize = options.fitLevel ? FitBaseHalfSize(extent.Reach()) : BASE_POLYGON_HALF_SIZE;
    BuildFaces(reader.Brushes(), map);

    if (report) {
        *report = read;
        report->levelReach = extent.Reach();
        if (!extent.Empty()) {
            report->levelMin = Vector3(static_cast<float>(extent.minimum[0]), static_cast<float>(extent.minimum[1]),
                                       static_cast<float>(extent.minimum[2]));
            report->levelMax = Vector3(static_cast<float>(extent.maximum[0]), static_cast<float>(extent.maximum[1]),
                                       static_cast<float>(extent.maximum[2]));
        }
        report->facesPastSquare = CountSidesPastSquare(extent, map.baseHalfSize);
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        report->fileBytes = error ? 0 : static_cast<int64_t>(size);
    }
    map.texInfoCount = NumberEntries(map.texInfos);
    map.textureCount = NumberEntries(map.textures);
    AssignFaceIndices(map);
    return true;
}

bool IsGroupClass(std::string_view className) {
    return className == "func_group" || className == "func_detail" || className.rfind("func_detail_", 0) == 0;
}

namespace {

// A texture name as the tool table compares it: without quotes, folder and
// "tools" prefix, in upper case.
std::string ToolTextureBase(std::string_view name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    const size_t folder = name.find_last_of("/\\");
    if (folder != std::string_view::npos) name.remove_prefix(folder + 1);
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper.size() > 5 && upper.rfind("TOOLS", 0) == 0) upper.erase(0, 5);
    return upper;
}

}  // namespace

bool IsToolTexture(std::string_view name) {
    const std::string base = ToolTextureBase(name);
    return std::find(TOOL_TEXTURES.begin(), TOOL_TEXTURES.end(), base) != TOOL_TEXTURES.end();
}

bool IsSkipTexture(std::string_view name) { return ToolTextureBase(name) == "SKIP"; }

float FitBaseHalfSize(double reach) {
    // A square of half-size h reaches h |Cross(ref, n)| along both its axes
    // from the plane's point nearest the origin, and that length is at
    // least 0.6 for every unit normal (MakeBasePolygon takes the other
    // reference axis once |n.y| reaches 0.8). A point of the plane within
    // `reach` of the origin lies within `reach` of that centre, so
    // 0.6 h >= reach holds it.
    const double needed = std::ceil((reach + FIT_LEVEL_MARGIN) / 0.6 / 64.0) * 64.0;
    return needed > BASE_POLYGON_HALF_SIZE ? static_cast<float>(needed) : BASE_POLYGON_HALF_SIZE;
}

void FreeMapData(MapData& map) { map = MapData{}; }

int32_t NumberEntries(PlaneTable& table) { return NumberTable(table); }
int32_t NumberEntries(TextureTable& table) { return NumberTable(table); }
int32_t NumberEntries(TexInfoTable& table) { return NumberTable(table); }

void FillPlaneArray(std::vector<Plane>& array, const PlaneTable& table) {
    array.assign(table.entries.size(), Plane{});
    for (const PlaneEntry& entry : table.entries) {
        if (entry.index >= 0 && static_cast<std::size_t>(entry.index) < array.size()) {
            array[static_cast<std::size_t>(entry.index)] = entry.plane;
        }
    }
}

int32_t InsertPlane(PlaneTable& table, const Plane& key) {
    return InsertByWalk<PlaneKeys>(table, key);
}

int32_t InsertTexture(TextureTable& table, const std::string& name) {
    return InsertByWalk<TextureKeys>(table, name);
}

int32_t InsertTexInfo(TexInfoTable& table, const TexInfo& key) {
    return InsertByWalk<TexInfoKeys>(table, key);
}

void ClipBrushFaces(MapData& map, int32_t sides) {
    const int32_t count = std::min(sides, map.FaceCount());
    Polygon back;
    Polygon front;
    for (int32_t a = 0; a < count; ++a) {
        Polygon& polygon = map.faces[static_cast<std::size_t>(a)].polygon;
        for (int32_t b = 0; b < count; ++b) {
            // Splitting an empty polygon leaves it empty, so the rest of the
            // splits can be skipped.
            if (polygon.Empty()) break;
            if (b == a) continue;
            const Face& other = map.faces[static_cast<std::size_t>(b)];
            back.Clear();
            front.Clear();
            Split(map.planes.entries[static_cast<std::size_t>(other.plane)].plane, polygon, back,
                  front);
            // Keep the part behind the other side (inside the brush); a back
            // piece of two or fewer vertices was not written and empties it.
            polygon.vertices = std::move(back.vertices);
        }
    }
}

void AssignFaceIndices(MapData& map) {
    for (Face& face : map.faces) {
        if (face.texture != NO_ENTRY) {
            face.polygon.textureIndex =
                map.textures.entries[static_cast<std::size_t>(face.texture)].index;
        }
        if (face.texInfo != NO_ENTRY) {
            face.polygon.texInfoIndex =
                map.texInfos.entries[static_cast<std::size_t>(face.texInfo)].index;
        }
    }
}

}  // namespace vexra
