/*
 * Sends everything a standard stream receives into a private buffer while the object lives, then
 * restores the stream's previous buffer.
 */
#pragma once

#include <ostream>
#include <sstream>
#include <string>

// Collects what a standard stream receives while it lives.
class StreamCapture {
public:
    // m_text is declared before m_old, so its buffer exists by the time the stream is switched to
    // it.
    explicit StreamCapture(std::ostream& stream) : m_stream(stream), m_old(stream.rdbuf(m_text.rdbuf())) { }
    ~StreamCapture() { m_stream.rdbuf(m_old); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;
    std::string text() const { return m_text.str(); }

private:
    std::ostream& m_stream;
    std::ostringstream m_text;
    std::streambuf* m_old;
};
