// The configuration file's keys as the components' own settings: the one
// place that knows both.
#pragma once

#include "alerts/alerts.hpp"
#include "boardconfig/boardconfig.hpp"
#include "cmserver/cmserver.hpp"
#include "common/journalalerts/journalalerts.hpp"
#include "common/resourcemonitor/resourcemonitor.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "downloader/downloader.hpp"
#include "fileserver/fileserver.hpp"
#include "iamclient/iamclient.hpp"
#include "monitorcontroller/monitorcontroller.hpp"
#include "smcontroller/smcontroller.hpp"
#include "unitstatushandler/unitstatushandler.hpp"
#include "umcontroller/umcontroller.hpp"

namespace nuv::communicationmanager {

// Settings the file does not hold keep the components' own defaults.
database::Options DatabaseOptions(const config::Config& cfg);
iamclient::Options IAMClientOptions(const config::Config& cfg);
alerts::Options AlertsOptions(const config::Alerts& cfg);
journalalerts::Options JournalAlertsOptions(const config::JournalAlerts& cfg);
monitorcontroller::Options MonitorControllerOptions(const config::Monitoring& cfg);
resourcemonitor::Options ResourceMonitorOptions(const config::MonitorConfig& cfg);
downloader::Options DownloaderOptions(const config::Config& cfg);
unitstatushandler::Options UnitStatusHandlerOptions(const config::Config& cfg);
umcontroller::Options UMControllerOptions(const config::Config& cfg);
smcontroller::Options SMControllerOptions(const config::Config& cfg);

// The file server and the update scheduler server.
fileserver::Options FileServerOptions(const config::Config& cfg);
cmserver::Options CMServerOptions(const config::Config& cfg);

// The board configuration.
boardconfig::Options BoardConfigOptions(const config::Config& cfg);

} // namespace nuv::communicationmanager
