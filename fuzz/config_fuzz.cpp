// The configuration file. Whatever is read has no NUL byte in a path, no path
// left empty that is derived from the working directory, and is read again to
// the same record from the text it writes: reading is a fixed point once the
// defaults and derived paths are in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json/json.hpp"
#include "config/config.hpp"
#include "fuzzcheck.hpp"

namespace json = nuv::json;
using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto path = fuzzcheck::TempDir() / "communicationmanager.cfg";
    fuzzcheck::WriteFile(path, fuzzcheck::Text({data, size}));
    auto cfg = nuv::config::New(path.string());
    if (!cfg) {
        return 0;
    }
    for (const std::string* p : {&cfg->workingDir, &cfg->boardConfigFile, &cfg->downloader.downloadDir,
             &cfg->downloader.decryptDir, &cfg->migration.migrationPath, &cfg->migration.mergedMigrationPath,
             &cfg->fcrypt.caCert, &cfg->certStorage}) {
        Check(!p->contains('\0'), [&] { return "a path with a NUL byte was read: " + *p; });
    }
    Check(!cfg->certStorage.empty() && !cfg->boardConfigFile.empty() && !cfg->downloader.downloadDir.empty()
              && !cfg->downloader.decryptDir.empty() && !cfg->migration.migrationPath.empty()
              && !cfg->migration.mergedMigrationPath.empty(),
        "a derived path is empty");

    auto text = json::Marshal(*cfg);
    fuzzcheck::WriteFile(path, text);
    auto again = nuv::config::New(path.string());
    Check(again.has_value(), [&] {
        return "the written configuration does not read: " + (again ? "" : again.error().Text()) + "\n" + text;
    });
    Check(*again == *cfg,
        [&] { return "the written configuration reads otherwise:\n" + text + "\n" + json::Marshal(*again); });
    return 0;
}
