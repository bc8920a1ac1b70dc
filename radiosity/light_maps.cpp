#include <cstdint>
#include <new>

#include "radiosity/lighting.h"

namespace vexra {

FaceFrameResult FaceFrame(const Polygon& face) {
    const std::vector<Vector3>& p = face.vertices;
    const Plane plane = Plane::FromPoints(p[0], p[1], p[2]);
    const Vector3 N = plane.normal;
    const Vector3 U = Normalized(Subtract(p[0], p[1]));
    const Vector3 V = Cross(U, N);

    // Move each plane back to the vertex with the smallest coordinate along
    // its axis, so every vertex ends at a distance of 0 or more.
    Plane planeV = Plane::FromPointNormal(p[0], V);
    Plane planeU = Plane::FromPointNormal(p[0], U);
    for (size_t i = 1; i < p.size(); ++i) {
        if (Distance(planeV, p[i]) < 0.0f) planeV = Plane::FromPointNormal(p[i], V);
        if (Distance(planeU, p[i]) < 0.0f) planeU = Plane::FromPointNormal(p[i], U);
    }

    float extentV = 0.0f;
    float extentU = 0.0f;
    for (const Vector3& vertex : p) {
        const float dv = Distance(planeV, vertex);
        if (dv > extentV) extentV = dv;
        const float du = Distance(planeU, vertex);
        if (du > extentU) extentU = du;
    }

    // The corner with the smallest U and V, in the face's plane.
    const Vector3 origin =
        Add(Add(Scale(N, -plane.d), Scale(V, -planeV.d)), Scale(U, -planeU.d));
    FaceFrameResult frame;
    frame.N = N;
    frame.Vstep = Scale(V, extentV / static_cast<float>(LIGHTMAP_SIZE));
    frame.Ustep = Scale(U, extentU / static_cast<float>(LIGHTMAP_SIZE));
    frame.origin = origin;
    return frame;
}

bool BuildPatches(LightMap& lightMap, const Polygon& face, const LightValue* emission) {
    lightMap.Release();
    try {
        lightMap.patches.resize(LIGHTMAP_PATCHES);
    } catch (const std::bad_alloc&) {
        // The face keeps no patches: it neither sends nor receives light and
        // is written in the marker colour.
        lightMap.Release();
        return false;
    }

    const FaceFrameResult frame = FaceFrame(face);
    const float area = Length(frame.Ustep) * Length(frame.Vstep);
    // The grid is not clipped to the face: cells outside a non-rectangular
    // face exist and are lit and written like the others.
    for (int u = 0; u < LIGHTMAP_SIZE; ++u) {
        for (int v = 0; v < LIGHTMAP_SIZE; ++v) {
            Patch& patch = *lightMap.PatchAt(u, v);
            patch.area = area;
            patch.position = Add(Add(frame.origin, Scale(frame.Ustep, static_cast<float>(u) + 0.5f)),
                                 Scale(frame.Vstep, static_cast<float>(v) + 0.5f));
        }
    }
    lightMap.normal = frame.N;
    if (emission) {
        for (Patch& patch : lightMap.patches) patch.light = *emission;
    }
    return true;
}

void BuildLightMaps(BspNode* node, const LightTable& table) {
    if (!node) return;
    BuildLightMaps(node->front.get(), table);
    BuildLightMaps(node->back.get(), table);
    if (node->faces.empty() || !node->reached) return;

    node->lightMaps.clear();
    node->lightMaps.resize(node->faces.size());
    for (size_t i = 0; i < node->faces.size(); ++i) {
        const Polygon& face = node->faces[i];
        BuildPatches(node->lightMaps[i], face, FindLight(table, face.textureIndex));
    }
}

}  // namespace vexra
