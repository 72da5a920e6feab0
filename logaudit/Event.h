#pragma once
// One record of a watched log file that the filters accepted, as an event of the agent.
//
// The log driver makes one per record with the type text of its source's log type, the file's path
// (UTF-8), the record text and the accepting filter's criticality, and hands it to the service's event
// sink as a shared pointer. The record and the path never change after construction, so every thread
// that renders the event (destination manager, console) reads them without a lock. The events of one
// file share its path text instead of a copy each. The JSON data is the log type's field parse of the
// record (parsers/EventData.h).
#include <memory>
#include <string>

#include "logaudit/records/ReadMark.h"
#include "velto/events/Event.h"

namespace LogAudit {

class Event : public Velto::Event {
public:
    Event(const std::string& type, std::shared_ptr<const std::string> filePath, std::string message,
          const Velto::EventCriticality& criticality, const std::string& host);
    Event(const std::string& type, const std::string& filePath, std::string message,
          const Velto::EventCriticality& criticality, const std::string& host);
    // The driver's form: the type, path and host texts are shared by the events of a file, so only
    // the record's text is the event's own.
    Event(std::shared_ptr<const std::string> type, std::shared_ptr<const std::string> filePath, std::string message,
          const Velto::EventCriticality& criticality, std::shared_ptr<const std::string> host);
    ~Event() override;

    const std::string& message() const { return _message; }
    const std::string& filePath() const { return *_filePath; }
    // Where the record's match began in its file; none for an event not read from a followed file in
    // this run (a test's, or one restored from a cache file). Set by the driver before the event is
    // handed on.
    const std::shared_ptr<const ReadMark>& readMark() const { return _readMark; }
    void setReadMark(std::shared_ptr<const ReadMark> mark) { _readMark = std::move(mark); }

    // date "|" time "|" path "|" record, the path with the line breaks of a record's text.
    std::string toRawString() const override;

protected:
    // A generic log's body carries the time and the path before the record; every other type's body
    // is the record alone. The path is written by the rule the log reader applies to a record's line
    // breaks (appendRecordText), so a file name cannot end the line.
    void writeBody(std::string& out, const std::string& delimiter) const override;
    // type "|" path "|" CEF severity "|" filePath= dvchost= msg=
    void writeCEFExtension(std::string& out) const override;
    // type "|" URL sev resource filePath, then msg=
    void writeLEEFExtension(std::string& out) const override;
    Velto::JsonTree fillJSONData() const override;

private:
    std::string _message;
    std::shared_ptr<const std::string> _filePath;
    std::shared_ptr<const ReadMark> _readMark;
};

}  // namespace LogAudit
