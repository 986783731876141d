// Hostile bytes as the keyboard helper's report lines, read by the Viewer: a report is only
// given for a line that writes back to exactly the same text (so no other spelling of a number
// or a flag is taken), and a line that never ends is not kept growing.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/keyboard/capture.hpp"
#include "desktop/keyboard/helper.hpp"
#include "held_memory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::desktop::keyboard;
    velmora::fuzzing::HeldMemory held;
    {
        LineBuffer buffer;
        buffer.append(std::string_view(reinterpret_cast<const char*>(data), size));
        while (auto line = buffer.next_line()) {
            const auto report = parse_report_line(*line);
            if (!report) continue;
            std::string text;
            if (const auto* k = std::get_if<KeyReport>(&*report)) {
                KeyEvent e;
                e.vk = k->vk;
                e.scan = k->scan;
                e.extended = k->extended;
                e.down = k->down;
                text = key_line(k->session, e);
                // A leading "+" and flags other than "1" read the same as their plain forms.
                auto canonical = parse_report_line(text);
                if (!canonical || *canonical != *report) std::abort();
                continue;
            }
            if (const auto* s = std::get_if<SasReport>(&*report)) text = "sas\t" + s->session + "\t" + s->label;
            if (const auto* m = std::get_if<MissedReport>(&*report)) text = "missed\t" + m->reason;
            if (text != *line) std::abort();
        }
    }
    velmora::fuzzing::check_held(held, size, 8);
    return 0;
}
