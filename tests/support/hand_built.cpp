/*
 * Turns a hand-built tree and its map into the compiled file's bytes, held in memory only.
 */
#include "tests/support/hand_built.h"

#include <gtest/gtest.h>

#include "output/compiled_map.h"

namespace vexra::test {

std::vector<uint8_t> Compile(BspNode* root, const MapData& map) {
    CompiledMapImage image;
    EXPECT_TRUE(BuildCompiledMap(root, map, image));
    return image.Bytes();
}

}  // namespace vexra::test
