#include "velto/settings/SettingsTransfer.h"

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velto/base/Log.h"
#include "velto/settings/Settings.h"
#include "velto/settings/SettingsSource.h"
#include "velto/settings/SettingsVocabulary.h"
#include "velto/validators/Validatable.h"

namespace Velto {

namespace {

log::Logger lg("---");

}  // namespace

int importSettings(SettingsSource& source, Settings& settings, std::ostream& err)
{
    try {
        // A layer that could not be read would leave the local layer's own keys out of the live
        // settings, and the save below would then delete them from the hive.
        if (!settings.load(SettingsSource::ReadAll)) {
            err << "Failed to import settings: " << settings.loadFailure() << std::endl;
            return 1;
        }
        // Both steps report a failure by their result only; an import that did not land must not
        // be announced as complete.
        if (!settings.importFrom(source, true, false)) {
            err << "Failed to import settings: nothing could be imported from " << source.describe() << std::endl;
            return 1;
        }
        if (!settings.save()) {
            err << "Failed to import settings: the settings could not be saved" << std::endl;
            return 1;
        }
        err << "Import Complete." << std::endl;
        return 0;
    } catch (const ValidationException& e) {
        err << "Invalid setting(s): " << e.what() << std::endl;
    } catch (const std::runtime_error& e) {
        err << "Failed to import settings: " << e.what() << std::endl;
    }
    return 1;
}

int importSettings(SettingsSource& source, Settings& settings)
{
    return importSettings(source, settings, std::cerr);
}

int exportSettings(SettingsSource& source, Settings& settings, bool resetInstalled, HiddenSettingForm hidden,
                   std::ostream* err)
{
    try {
        // A layer that cannot be read would leave its settings out of the document.
        if (!settings.load(SettingsSource::ReadAll)) {
            VELTO_LOG(lg, ERROR) << "Failed to export settings: " << settings.loadFailure();
            return 1;
        }
        if (resetInstalled) {
            try {
                settings.lockedSetNumber(Section::Config, ConfigKey::Installed, 0);
            } catch (const SettingsPermissionDeniedException& e) {
                VELTO_LOG(lg, ERROR) << "Reset Installed settings - Permission denied: " << e.what();
            } catch (const SettingsBadDataException& e) {
                VELTO_LOG(lg, ERROR) << "Reset Installed settings - Bad data: " << e.what();
            } catch (const SettingsException& e) {
                VELTO_LOG(lg, ERROR) << "Reset Installed settings - PTree exception: " << e.what();
            }
        }
        std::vector<std::string> leftOut;
        if (!settings.exportTo(source, hidden, &leftOut)) {
            VELTO_LOG(lg, ERROR) << "Failed to export settings: " << source.describe() << " could not be written";
            return 1;
        }
        for (const auto& line : leftOut) {
            if (err != nullptr) {
                *err << line << std::endl;
            } else {
                VELTO_LOG(lg, WARNING) << "Export: " << line;
            }
        }
        return 0;
    } catch (const std::runtime_error& e) {
        VELTO_LOG(lg, ERROR) << "Failed to export settings: " << e.what();
    }
    return 1;
}

int exportSettings(SettingsSource& source, Settings& settings, bool resetInstalled)
{
    return exportSettings(source, settings, resetInstalled, HiddenSettingForm::Placeholder);
}

}  // namespace Velto
