#pragma once
// The command line's import and export of the agent's settings.
//
// `importSettings` reads a settings document (through a file or buffer source and its formatter) into
// the writable layer and saves it; `exportSettings` writes every setting (values over defaults) into a
// document. Both load the settings from all registered layers first. They report the outcome by their
// result, 0 for success and 1 for failure: program main returns it as the exit code.
//
// The import writes its messages for the administrator to the given stream (standard error unless
// told otherwise); the export writes its failures to the agent log, channel "---", and the entries its
// document leaves out (those the agent does not take) to the given stream, or to the agent log at
// WARNING without one. Neither message ever carries a setting's value. Called by program main on its
// own thread, before any other thread exists.
#include <iosfwd>

namespace Velto {

class Settings;
class SettingsSource;
enum class HiddenSettingForm;

// Loads the settings, imports source into the writable layer (checked strictly: a value the schema
// refuses rejects the whole document and nothing is written) and saves it. Writes "Import Complete."
// on success, "Invalid setting(s): " + the schema's refusal (the key and what is wrong with its
// value) when the document was refused, and "Failed to import settings: " + the reason for any other
// failure (a layer or the source could not be read, there is no writable layer or it could not be
// written), each on a line of its own.
int importSettings(SettingsSource& source, Settings& settings, std::ostream& err);
int importSettings(SettingsSource& source, Settings& settings);

// Loads the settings and writes them all into source, the hidden ones in the form given (the stored
// values only into a private file that the administrator keeps). With resetInstalled the live Config
// "Installed" is set to 0 first (not saved), so that the document installs as a fresh agent; a refusal
// of that step is logged at ERROR and the export goes on. Fails (logging "Failed to export settings: "
// + the reason at ERROR) when a layer cannot be read, the document cannot be written or any other
// runtime error occurs.
// Each entry the document leaves out is named, with why, on a line of its own in err, or at WARNING
// in the agent log without one.
int exportSettings(SettingsSource& source, Settings& settings, bool resetInstalled, HiddenSettingForm hidden,
                   std::ostream* err = nullptr);
// The same with the hidden settings as the placeholder.
int exportSettings(SettingsSource& source, Settings& settings, bool resetInstalled);

}  // namespace Velto
