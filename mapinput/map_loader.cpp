#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "geometry/polygon.h"
#include "geometry/vector.h"
#include "mapinput/map_data.h"
#include "mapinput/table_index.h"
#include "mapinput/tokenizer.h"

namespace vexra {

namespace {

// Reads the world entities of one map file into a MapData.
//
// Parsing is positional: only the opening "(" of a point and the opening "["
// of a texture-axis block are checked; everything else is taken where it
// stands. One token variable serves the whole file, so a read that finds the
// input ended leaves the previous token in place and the numbers converted
// from it are those of that token.
class MapReader {
public:
    explicit MapReader(MapData& map)
        : m_map(map), m_planes(map.planes), m_textures(map.textures), m_texInfos(map.texInfos) {}

    bool Open(const std::string& path) { return m_reader.Open(path); }

    // Every "classname" "worldspawn" pair starts a world entity; every other
    // token of the file is skipped.
    void ReadFile() {
        while (Next()) {
            if (!m_token.Matches("\"classname\"")) continue;
            ++m_report.entities;
            if (Next() && m_token.Matches("\"worldspawn\"")) {
                ++m_report.worldEntities;
                ReadWorldspawn();
            }
        }
        m_report.lastTokenLine = m_reader.TokenLine();
        m_report.lastTokenColumn = m_reader.TokenColumn();
        m_reader.Close();
    }

    const MapLoadReport& Report() const { return m_report; }

private:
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
    bool ReadWorldspawn() {
        while (Next()) {
            if (m_token.Matches("}")) return true;
            if (m_token.Matches("{")) ReadBrush();
        }
        return false;
    }

    // Sides until one cannot be read; in a well-formed file the failed "("
    // test consumes the brush's closing "}".
    bool ReadBrush() {
        int32_t sides = 0;
        Brush brush;
        for (;;) {
            Plane plane;
            int32_t pointsRead = 0;
            if (!ReadFacePlane(plane, pointsRead)) {
                // A brush ends at its "}" in place of a side's first point;
                // anything else there is a side that cannot be read.
                if (!(pointsRead == 0 && m_token.Matches("}")) && !m_reader.AtEnd()) NoteUnreadSide();
                break;
            }
            if (!Next()) break;
            const std::string name = m_token.Str();  // exact text, quotes included
            TexInfo texInfo;
            if (!ReadTexInfo(texInfo)) {
                if (!m_reader.AtEnd()) NoteUnreadSide();
                break;
            }

            Polygon base;
            // The square may renormalise the plane; the table keeps the plane
            // as the square was built on.
            if (!MakeBasePolygon(BASE_POLYGON_HALF_SIZE, plane, base)) return false;
            Face& face = m_map.faces.emplace_front();
            face.polygon.vertices = std::move(base.vertices);
            face.plane = m_planes.Insert(plane);
            face.texture = m_textures.Insert(name);
            face.texInfo = m_texInfos.Insert(texInfo);
            brush.planes.push_back(plane);
            ++sides;
        }
        ClipBrushFaces(m_map, sides);
        if (sides > 0) {
            ++m_report.worldBrushes;
            m_map.brushes.push_back(std::move(brush));
        }
        return true;
    }

    // The first side that cannot be read ends its world entity early.
    void NoteUnreadSide() {
        if (m_report.stoppedEarly) return;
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

    // "[" ux uz uy uoff "]" "[" vx vz vy voff "]" rotation uscale vscale
    bool ReadTexInfo(TexInfo& texInfo) {
        Next();
        if (!m_token.Matches("[")) return false;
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

    MapData& m_map;
    MapLoadReport m_report;
    TokenReader m_reader;
    TokenString m_token;
    TableIndex<PlaneKeys> m_planes;
    TableIndex<TextureKeys> m_textures;
    TableIndex<TexInfoKeys> m_texInfos;
};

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

bool LoadMap(const std::string& path, MapData& map, MapLoadReport* report) {
    MapReader reader(map);
    if (!reader.Open(path)) return false;
    reader.ReadFile();
    if (report) {
        *report = reader.Report();
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        report->fileBytes = error ? 0 : static_cast<int64_t>(size);
    }
    map.texInfoCount = NumberEntries(map.texInfos);
    map.textureCount = NumberEntries(map.textures);
    AssignFaceIndices(map);
    return true;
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
