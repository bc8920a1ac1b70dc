// Face sets, box brushes and a recording sink for the tree and visibility
// tests.
#pragma once

#include <pthread.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress_sink.h"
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

// Stage lines and every displayed position, each with the stage it belongs
// to (a stage's list starts with the 0 of its own reset).
class RecordingSink : public ProgressSink {
public:
    std::vector<std::string> stages;
    std::vector<std::pair<std::string, int32_t>> positions;
    // Called after each Step has been shown, before the stage goes on.
    std::function<void()> onShow;

    RecordingSink() { PublishCurrentSink(this); }
    ~RecordingSink() override { PublishCurrentSink(nullptr); }

    std::vector<int32_t> PositionsIn(const std::string& stage) const {
        std::vector<int32_t> result;
        for (const auto& [s, p] : positions) {
            if (s == stage) result.push_back(p);
        }
        return result;
    }

    void Finish() override {}
    std::string InputPath() override { return {}; }
    std::string OutputPath() override { return {}; }
    std::string RadPath() override { return {}; }

protected:
    void ShowStage(std::string_view text) override {
        stages.emplace_back(text);
        // AddStage shows its reset to 0 just before the line: it belongs to
        // the new stage.
        if (!positions.empty()) positions.back().first = stages.back();
    }
    void ShowPosition(int32_t displayed) override {
        positions.emplace_back(stages.empty() ? std::string() : stages.back(), displayed);
        if (onShow) onShow();
    }
};

// Runs body on a thread whose stack is far smaller than the default, to show
// that a stage needs no stack in proportion to the depth of its input.
// False when the thread could not be started.
inline bool RunOnSmallStack(std::function<void()> body, size_t stackBytes = 256 * 1024) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_t thread;
    auto entry = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attributes, entry, &body) == 0;
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return started;
}

}  // namespace vexra::test
