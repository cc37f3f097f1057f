// The systemd unit that installs QuorlinService as a system service.
//
// The unit lives in /etc/systemd/system, or in the folder that the environment variable
// QUORLIN_SYSTEMD_UNIT_DIR names (which is how the tests install into a scratch folder).
// Its file is "<service name>.service". The account it runs as is chosen at install:
// QUORLIN_SERVICE_USER when set, else the user who installs it, else the user behind
// sudo; it is root only when QUORLIN_SERVICE_USER says so.
#pragma once

#include <string>

constexpr const char* kDefaultUnitFolder = "/etc/systemd/system";
constexpr const char* kUnitFolderVariable = "QUORLIN_SYSTEMD_UNIT_DIR";
constexpr const char* kServiceUserVariable = "QUORLIN_SERVICE_USER";

// How long systemd waits for the service to stop, in seconds; the service waits for its
// program a little less than that.
constexpr int kUnitStopTimeoutSeconds = 30;

// The folder the unit is written to, and whether it is the system's own.
std::string UnitFolder();
bool UnitFolderIsOverridden();

std::string UnitFileName(const std::string& serviceName);
std::string UnitFilePath(const std::string& serviceName);
// The link that "systemctl enable" makes for the unit.
std::string UnitEnableLinkPath(const std::string& serviceName);

// The account the service runs as. False with a message when none can be chosen (an
// install by root with no account named) or the one named does not exist.
bool ChooseServiceUser(std::string& user, std::string& message);

// The unit's text. False with a message when a path or the account cannot be written
// into a unit (control characters, "\" or '"' in a path, an invalid account name).
bool BuildUnitText(const std::string& serviceName, const std::string& executablePath, const std::string& workingFolder,
                   const std::string& user, std::string& text, std::string& message);

// A path as the quoted program word of a unit's command line ("\" and '"' escaped, "%"
// doubled, so that systemd takes it as it is; it expands no variables in that word).
std::string QuoteUnitCommandWord(const std::string& word);
