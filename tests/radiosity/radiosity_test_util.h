// Hand-built trees, faces and light maps for the lighting tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/progress_sink.h"
#include "bsp/bsp_tree.h"
#include "radiosity/lighting.h"

namespace vexra::test {

inline LightValue Light(int32_t red, int32_t green, int32_t blue, int32_t intensity = 0) {
    LightValue light;
    light.red = red;
    light.green = green;
    light.blue = blue;
    light.intensity = intensity;
    return light;
}

// A 4 x 4 square in the plane x = c, facing +x or -x, at y, z in 0..4.
inline Polygon SquareX(float c, bool facingPlusX, int32_t texture = 0) {
    Polygon face;
    if (facingPlusX) {
        face.vertices = {{c, 0, 0}, {c, 4, 0}, {c, 4, 4}, {c, 0, 4}};
    } else {
        face.vertices = {{c, 0, 0}, {c, 0, 4}, {c, 4, 4}, {c, 4, 0}};
    }
    face.textureIndex = texture;
    return face;
}

inline std::unique_ptr<BspNode> MakeLeaf(bool reached, std::vector<Polygon> faces = {}) {
    auto leaf = std::make_unique<BspNode>();
    // A leaf is a node holding faces; the lighting never looks at a leaf's
    // face geometry except through its light maps.
    if (faces.empty()) faces.push_back(SquareX(0, true));
    leaf->faces = std::move(faces);
    leaf->reached = reached;
    return leaf;
}

// An interior node splitting at x = c (front: x > c).
inline std::unique_ptr<BspNode> SplitX(float c, std::unique_ptr<BspNode> back,
                                       std::unique_ptr<BspNode> front) {
    auto node = std::make_unique<BspNode>();
    node->plane = Plane(1, 0, 0, -c);
    if (back) back->parent = node.get();
    if (front) front->parent = node.get();
    node->back = std::move(back);
    node->front = std::move(front);
    return node;
}

// 256 patches all at one point: every patch then sees a source at the same
// distance, which keeps expected values to one hand calculation.
inline LightMap UniformMap(Vector3 normal, Vector3 position, LightValue light = {}, float area = 1.0f) {
    LightMap map;
    map.normal = normal;
    map.patches.resize(LIGHTMAP_PATCHES);
    for (Patch& patch : map.patches) {
        patch.area = area;
        patch.position = position;
        patch.light = light;
    }
    return map;
}

// Publishes itself for its lifetime; Position() counts the steps.
class StepCounter : public SilentSink {
public:
    StepCounter() {
        SetStep(1.0f);
        PublishCurrentSink(this);
    }
    ~StepCounter() override { PublishCurrentSink(nullptr); }
    int Steps() const { return static_cast<int>(Position()); }
};

inline void ExpectColour(const LightValue& light, int32_t red, int32_t green, int32_t blue) {
    EXPECT_EQ(light.red, red);
    EXPECT_EQ(light.green, green);
    EXPECT_EQ(light.blue, blue);
}

}  // namespace vexra::test
