#pragma once
// Advice about destination and manager settings that pass validation but do not match what the
// receiving side expects: ports the central log server uses for another protocol or format, a syslog
// format on a non-syslog port, a loop back to this host, a delimiter the server will not parse, and
// placeholder authentication keys left in place. The texts are warnings only; they never block a post.
//
// Plain functions over copies of the outputs; any thread may call them.
#include <string>
#include <vector>

#include "velto/outputs/OutputConfig.h"

namespace Velto {

class Form;

// The port and protocol warnings for the outputs, in list order (file outputs are skipped).
// localHostName is this machine's fully qualified name; placeholderKey the default destination key.
std::vector<std::string> destinationPortWarnings(const std::vector<OutputConfig>& outputs,
                                                 const std::string& localHostName,
                                                 const std::string& placeholderKey);
// One warning per output in a VELTO format whose delimiter is not TAB.
std::vector<std::string> veltoDelimiterWarnings(const std::vector<OutputConfig>& outputs);
// One warning per file output that cannot work as configured, naming the reason: its folder is
// missing or is no folder, or the agent's account may not make files in it. Looks at the file system.
std::vector<std::string> fileOutputWarnings(const std::vector<OutputConfig>& outputs);
// The warnings about the first manager entry of the access page's form ("KOV1_Port", "KOV1_AuthKey"):
// a port other than 6262, and the placeholder key left in place. A key field that stands in for a
// stored key keeps that key beside it (its auxiliary text), which is what is compared.
std::vector<std::string> managerSettingsWarnings(const Form& form, const std::string& placeholderKey);

}  // namespace Velto
