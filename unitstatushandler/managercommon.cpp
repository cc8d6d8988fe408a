#include "unitstatushandler/managercommon.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/log/log.hpp"
#include "common/utils/fs/fs.hpp"

namespace nuv::unitstatushandler {

namespace {

// What a URL path keeps as it is: the unreserved characters, the separator
// and the sub-delimiters a path may hold unescaped.
bool pathChar(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.~/$&+,:;=@").find(c) != std::string_view::npos;
}

} // namespace

bool sameSchedule(const cloudprotocol::ScheduleRule& a, const cloudprotocol::ScheduleRule& b)
{
    auto sameEntry = [](const cloudprotocol::TimetableEntry& x, const cloudprotocol::TimetableEntry& y) {
        return x.dayOfWeek == y.dayOfWeek && sameItems(x.timeSlots, y.timeSlots);
    };
    return a.ttl == b.ttl && a.type == b.type
        && std::equal(a.timetable.begin(), a.timetable.end(), b.timetable.begin(), b.timetable.end(), sameEntry);
}

cloudprotocol::ServiceStatus serviceStatus(const std::string& id, uint64_t nuvVersion, const std::string& status)
{
    cloudprotocol::ServiceStatus s;
    s.id = id;
    s.nuvVersion = nuvVersion;
    s.status = status;
    return s;
}

cloudprotocol::LayerStatus layerStatus(
    const std::string& id, uint64_t nuvVersion, const std::string& digest, const std::string& status)
{
    cloudprotocol::LayerStatus l;
    l.id = id;
    l.nuvVersion = nuvVersion;
    l.digest = digest;
    l.status = status;
    return l;
}

cloudprotocol::ErrorInfo errorInfo(const std::string& message)
{
    cloudprotocol::ErrorInfo info;
    info.message = message;
    return info;
}

bool cancelledWith(const sync::Context& ctx, std::string_view text)
{
    return ctx.Done() && text.find(sync::ErrCanceled.Message()) != std::string_view::npos;
}

std::string fileURL(const std::string& path)
{
    std::string absolute = path;
    if (!path.starts_with('/')) {
        std::error_code ec;
        auto made = std::filesystem::absolute(path, ec);
        absolute = ec ? "/" + path : made.string();
    }
    std::string url = "file://";
    for (char c : absolute) {
        if (pathChar(c)) {
            url += c;
        } else {
            url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    }
    return url;
}

void useDecryptedFile(cloudprotocol::DecryptDataStruct& data, const DownloadResult& result)
{
    data.urls = {fileURL(result.FileName)};
    const auto info = result.FileInfo.value_or(image::FileInfo {});
    data.sha256 = info.sha256;
    data.sha512 = info.sha512;
    data.size = info.size;
}

void removeUpdateFiles(
    const std::string& decryptDir, const std::map<std::string, DownloadResult>& results, std::string_view logText)
{
    for (const auto& [key, result] : results) {
        if (result.FileName.empty()) {
            continue;
        }
        log::Debug(logText, {{"file", result.FileName}});
        // Only what a download put there: the stored state is not trusted to
        // name nothing else.
        if (auto err = fs::RemoveRegularFileIn(decryptDir, result.FileName)) {
            log::Error(fmt::format("Can't remove update file: {}", err), {{"file", result.FileName}});
        }
    }
}

} // namespace nuv::unitstatushandler
