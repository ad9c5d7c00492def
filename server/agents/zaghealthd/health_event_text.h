// The integrated management log's event texts: class, code and the entry's
// free-form data turned into one English line. Pure: no state, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zaghealthd {

// Writes the text of an event into text (size bytes, zero-filled first; the
// text and its NUL always fit). 1 when the event was recognised, 0 when
// "Unknown Event (Class %d, Code %d)" was written. Nothing is read beyond
// data + length: names running to the end of the data end there.
int decode_event(std::uint16_t event_class, std::uint16_t code, const std::uint8_t* data, std::size_t length,
                 char* text, std::size_t size);

// The same for a whole log entry (its length word bounds the free data, which
// starts at byte 28); length: the bytes available at entry.
int decode_event_entry(const std::uint8_t* entry, std::size_t length, char* text, std::size_t size);

}  // namespace zaghealthd
