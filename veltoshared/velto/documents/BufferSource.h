#pragma once
// A settings document held in memory as text: the web console's configuration interface and the
// exports to standard output go through it. The formatter (JSON or INF document) turns the tree into
// text and back; the source uses it and does not own it, so the formatter must outlive the source.
//
// Reading starts where the previous read stopped: after setText or write that is the start of the
// text, so a second read without either sees an exhausted text. Made for one request or command and
// used by one thread.
#include <sstream>
#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

#include "velto/settings/SettingsSource.h"

namespace Velto {

class Formatter;

class BufferSource : public SettingsSource {
public:
    // Starts with an empty text.
    explicit BufferSource(Formatter& formatter);
    ~BufferSource() override;

    // Always true.
    bool exists() const override;
    // The formatter's tree of the text from the current reading position (mode is not used); formatter
    // errors pass through.
    bool read(boost::property_tree::ptree& tree, int mode) override;
    // The text becomes the formatter's document of tree; on a formatter error the old text stays.
    bool write(const boost::property_tree::ptree& tree) override;
    // "BufferSource".
    std::string describe() const override;

    // The whole current text.
    std::string getText() const;
    // Replaces the text and puts reading back to its start.
    void setText(const std::string& text);

private:
    std::stringstream _stream;
    Formatter& _formatter;
};

}  // namespace Velto
