/*
 * Feeds arbitrary bytes to the tokenizer, the map loader, the light table, the compiled map reader
 * and a whole compile, and checks after each what must hold for any input. Bytes that a reader
 * wants as a file go through an in-memory file with a path. A broken rule aborts the process,
 * which libFuzzer reports together with the input, while input that is merely rejected returns
 * normally. The compile target writes into a folder of its own process and reads the result back.
 */
#include "fuzz/fuzz_harness.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/info_command.h"
#include "fuzz/compile_run.h"
#include "mapinput/tokenizer.h"
#include "radiosity/light_table.h"

namespace vexra::fuzz {

namespace {

namespace fs = std::filesystem;

// Aborts instead of throwing, so no handler in the code under test can swallow the failure. The
// check also stays active in builds that define NDEBUG, unlike assert.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void Require(bool holds, const char* what) {
    if (!holds) Fail(what);
}

// The bytes as a file in memory, reachable by a path as the readers want
// one. Closed (and gone) with the object.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) {
        m_fd = ::memfd_create("vexra-fuzz", MFD_CLOEXEC);
        Require(m_fd >= 0, "memfd_create");
        size_t done = 0;
        // write may take fewer bytes than asked for, so the loop goes on from where it stopped. An
        // empty input writes nothing and leaves an empty file.
        while (done < size) {
            const ssize_t written = ::write(m_fd, data + done, size - done);
            Require(written > 0, "write to the memory file");
            done += static_cast<size_t>(written);
        }
        // Opening this path gives a new file description that reads from offset 0, although m_fd
        // itself stands at the end after the writes. The path works only while m_fd is open, so
        // the object must outlive every reader.
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemoryFile() { ::close(m_fd); }
    // A copy would close the same descriptor twice, and the second close could hit an unrelated
    // file that had been given the number since.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& Path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

// A small map whose textures the light table inputs can name.
constexpr char LIGHT_TABLE_MAP[] =
    "{ \"classname\" \"worldspawn\"\n"
    "{ ( 0 0 0 ) ( 0 64 0 ) ( 0 0 64 ) LIGHT [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
    "( 64 0 0 ) ( 64 0 64 ) ( 64 64 0 ) BRICK [ 0 1 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
    "( 0 0 0 ) ( 0 0 64 ) ( 64 0 0 ) \"QUOTED\" [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
    "( 0 64 0 ) ( 64 64 0 ) ( 0 64 64 ) a [ 1 0 0 0 ] [ 0 0 -1 0 ] 0 1 1\n"
    "( 0 0 0 ) ( 64 0 0 ) ( 0 64 0 ) LIGHT_WARM [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1\n"
    "( 0 0 64 ) ( 0 64 64 ) ( 64 0 64 ) GLOW [ 1 0 0 0 ] [ 0 -1 0 0 ] 0 1 1 }\n}\n";

// The light table of every compile: names the seeds use.
constexpr char COMPILE_LIGHT_TABLE[] =
    "LIGHT_WARM 255 200 120 25\nLIGHT_COOL 140 190 255 25\nLIGHT_PANEL 255 240 200 80\n"
    "GLOW 255 255 255 80\nLIGHT 300 -20 70000 -5\n";

// Where the compile target writes: a folder of its own (in memory where the
// system has one), so that a left-over temporary file is easy to see. It is
// removed when the process ends normally.
struct CompileFolderOwner {
    fs::path path;
    CompileFolderOwner() {
        std::error_code error;
        // With the error code, a missing /dev/shm gives false instead of an exception.
        const fs::path base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        // The process id keeps fuzz processes that run side by side out of each other's folders.
        path = base / ("vexra-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~CompileFolderOwner() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& CompileFolder() {
    // Created at the first call and removed at normal exit. The abort in Fail skips the
    // destructor, so the files of a failing run stay on disk.
    static const CompileFolderOwner folder;
    return folder.path;
}

}  // namespace

void FuzzTokenizer(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    TokenReader reader;
    Require(reader.Open(file.Path()), "open of the memory file");
    Require(reader.AtEnd() == (size == 0), "an empty file is exhausted at once, only an empty one");
    TokenString token;
    // Counts one byte per token, a lower bound on what was really read. It also ends a reader that
    // stops advancing: with 3 bytes of input, a fourth token fails.
    size_t consumed = 0;
    while (reader.NextToken(token)) {
        Require(token.Present(), "a delivered token is present");
        const std::string& text = token.Str();
        // Each token takes at least one byte of the input.
        consumed += 1;
        Require(consumed <= size, "more tokens than bytes");
        // A token's text is a zero-terminated string: a zero byte in the
        // file ends it, so only then can a token come out empty.
        Require(!text.empty() || std::memchr(data, 0, size) != nullptr, "a token is empty only at a zero byte");
        // The checks below call front() and back(), which need a text that is not empty.
        if (text.empty()) continue;
        Require(text.size() <= static_cast<size_t>(MAX_TOKEN_LENGTH), "a token within the length limit");
        Require(text.find('\0') == std::string::npos, "the token text holds no zero byte");
        (void)token.ToInt();
        (void)token.ToFloat();
        const bool zeroByte = std::memchr(data, 0, size) != nullptr;
        if (text.front() == '"') {
            // A zero byte inside the quotes cuts the closing quote off too,
            // and so does the cut of an over-long token.
            const bool cut = text.size() == static_cast<size_t>(MAX_TOKEN_LENGTH);
            Require((text.size() >= 2 && text.back() == '"') || zeroByte || cut, "a quoted token keeps both quotes");
            Require(token.ToInt() == 0 && token.ToFloat() == 0.0f, "a quoted token is no number");
        }
    }
    Require(reader.AtEnd(), "exhausted once no token is left");
    // Asking again after the end must fail too, not only the first time.
    Require(!reader.NextToken(token), "no token after the end");
}

void FuzzMapLoader(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    MapData map;
    Require(LoadMap(file.Path(), map), "a readable file loads");
    // The counts serve as upper limits for the indices below, so they are first tied to the real
    // sizes of the tables.
    Require(map.textureCount == static_cast<int32_t>(map.textures.entries.size()), "texture count");
    Require(map.texInfoCount == static_cast<int32_t>(map.texInfos.entries.size()), "texinfo count");
    const int32_t planeCount = NumberEntries(map.planes);
    std::vector<Plane> planes;
    FillPlaneArray(planes, map.planes);
    Require(static_cast<int32_t>(planes.size()) == planeCount, "plane array length");
    for (const Face& face : map.faces) {
        Require(face.plane >= 0 && face.plane < planeCount, "a face's plane entry");
        Require(face.texture >= 0 && face.texture < map.textureCount, "a face's texture entry");
        Require(face.texInfo >= 0 && face.texInfo < map.texInfoCount, "a face's texinfo entry");
        Require(face.polygon.textureIndex >= 0 && face.polygon.textureIndex < map.textureCount,
                "a face's texture index");
        Require(face.polygon.texInfoIndex >= 0 && face.polygon.texInfoIndex < map.texInfoCount,
                "a face's texinfo index");
        // Zero vertices are allowed, but one or two are not, since they span no area.
        Require(face.polygon.VertexCount() == 0 || face.polygon.VertexCount() >= 3,
                "a face is empty or has three vertices at least");
    }
    for (const TextureEntry& entry : map.textures.entries)
        Require(entry.name.size() <= static_cast<size_t>(MAX_TOKEN_LENGTH), "a texture name within the limit");
    FreeMapData(map);
    Require(map.faces.empty() && map.textures.Empty() && map.planes.Empty(), "freed map data is empty");
}

void FuzzLightTable(const uint8_t* data, size_t size) {
    // The size leaves out the zero byte that ends the literal, which is not part of the map text.
    const MemoryFile mapFile(reinterpret_cast<const uint8_t*>(LIGHT_TABLE_MAP), sizeof LIGHT_TABLE_MAP - 1);
    MapData map;
    Require(LoadMap(mapFile.Path(), map), "the light table's map loads");
    const MemoryFile file(data, size);
    LightTable table = LoadLightTable(map.textures, file.Path());
    int32_t emitting = 0;
    for (const TextureEntry& entry : map.textures.entries) {
        const LightValue* light = FindLight(table, entry.index);
        // The test is for nonzero, not for positive, so a negative intensity counts as emitting as
        // well.
        if (entry.light.intensity != 0) {
            ++emitting;
            Require(light && light->red == entry.light.red && light->green == entry.light.green &&
                        light->blue == entry.light.blue && light->intensity == entry.light.intensity,
                    "an emitting texture is in the table with its light");
        } else {
            Require(light == nullptr, "a texture without intensity is not in the table");
        }
        Require(entry.light.extra == 0, "extra stays 0");
    }
    // The loop shows that every emitting texture is found. The equal count then rules out extra
    // entries, such as one under an index that no texture has.
    Require(static_cast<int32_t>(table.size()) == emitting, "the table holds the emitting textures only");
    FreeLightTable(table);
    Require(table.empty(), "a freed table is empty");
    FreeMapData(map);
}

void FuzzCompiledMapReader(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    CompiledMap map;
    // A returned error means the bytes were rejected, which is a correct outcome for arbitrary
    // input. Only a map that passes both steps goes on to the summary.
    if (ParseCompiledMap(bytes, map)) return;
    if (CheckCompiledMap(map)) return;
    // Valid as far as the check goes: `vexra info` must summarise it.
    const CompiledMapSummary summary = SummarizeCompiledMap(map, static_cast<int64_t>(size));
    // The text is thrown away; what is tested is that printing any accepted map runs through.
    std::ostringstream out;
    PrintSummaryText("fuzz.vxm", summary, out);
    PrintSummaryJson("fuzz.vxm", summary, "", out);
}

void FuzzCompile(const uint8_t* data, size_t size) {
    if (size > COMPILE_MAX_BYTES) return;
    // Every entity and every brush opens with a brace, so this limits how many of them one run has
    // to compile.
    if (std::count(data, data + size, uint8_t{'{'}) > COMPILE_MAX_BRACES) return;

    // Written once per process, at the first input that gets this far, and reused by all later
    // runs.
    static const std::string radPath = [] {
        const fs::path path = CompileFolder() / "lights.rad";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        Require(out != nullptr, "the light table file");
        std::fputs(COMPILE_LIGHT_TABLE, out);
        std::fclose(out);
        return path.string();
    }();

    const MemoryFile file(data, size);
    test::RecordingSink sink((CompileFolder() / "out.vxm").string());
    sink.input = file.Path();
    sink.rad = radPath;
    // Runs inside ShowPosition right after the value is stored, so back() is the position just
    // shown, and a bad one fails while its stage is still running.
    sink.onShow = [&sink] {
        if (sink.positions.back() < 0 || sink.positions.back() > 100) Fail("a displayed position outside 0..100");
    };
    CompileSettings settings;
    settings.threads = 1;
    const CompileOutcome outcome = test::RunCompileJob(sink, settings);

    // Holds for both outcomes accepted below, so it is checked before they part.
    Require(sink.finishCount == 1, "Finish once");
    if (outcome == CompileOutcome::NothingToCompile) {
        // A map without a world brush that can be read: said, nothing written.
        Require(sink.stages.size() == 1 && sink.stages[0].rfind("Nothing to compile: ", 0) == 0,
                "a map without world brushes is said in one line");
        Require(!fs::exists(sink.output), "nothing is written for a map without world brushes");
        return;
    }
    Require(outcome == CompileOutcome::Finished, "a readable map compiles to a written file");
    Require(!sink.stages.empty() && sink.stages.back() == "<Done>", "the run ends with <Done>");
    std::vector<uint8_t> bytes;
    CompiledMap compiled;
    const std::optional<FormatError> error = test::ReadCompiledMapFile(sink.output, bytes, compiled);
    if (error) Fail("the written file is invalid: " + error->Describe());
    // The folder also holds lights.rad and the output, but their names lack the marker of
    // temporary files and are not listed.
    const std::vector<std::string> left = test::TemporaryFilesIn(CompileFolder());
    if (!left.empty()) Fail("a temporary file is left: " + (CompileFolder() / left.front()).string());
    // Every run writes to the same path. If this file stayed, a later map without world brushes
    // would fail the check that nothing was written.
    fs::remove(sink.output);
}

}  // namespace vexra::fuzz
