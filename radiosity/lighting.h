// Light maps, direct lighting and the single bounce.
#pragma once

#include "bsp/bsp_tree.h"
#include "radiosity/light_map.h"
#include "radiosity/light_table.h"

namespace vexra {

// Light maps for every face of every reached leaf under node.
void BuildLightMaps(BspNode* node, const LightTable& table);
// (Re)builds the 256 patches of a face; emission may be null.
bool BuildPatches(LightMap& lightMap, const Polygon& face, const LightValue* emission);
FaceFrameResult FaceFrame(const Polygon& face);

// Direct light from every emitting patch into the faces of its leaf's
// visible leaves. tree is the root for line-of-sight tests.
void DirectLighting(BspNode* tree, BspNode* node);
void ShootPatch(const BspNode* tree, const LightMap& sourceMap, const Patch& source, BspNode& leaf);
// Whether segment a..b runs only through reached leaves.
bool LineOfSight(const BspNode* node, Vector3 a, Vector3 b);

// Mean light of every light map under node.
void ComputeFaceAverages(BspNode* node);
// One bounce from every non-emitting face, from its sample patch (7, 7).
void BounceLighting(BspNode* tree, BspNode* node);

}  // namespace vexra
