// Reading a chosen avatar file: its bytes come back whole as UTF-8 text, or the page
// gets an error text; and the path the dialog answered, however odd.
#include <cstdint>
#include <string>

#include "commands/avatar_file.h"
#include "framework/utf8.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vz::commands;
    const auto bytes = vz::fuzz::text_of(data, size);
    const auto file = vz::fuzz::scratch().put("avatar.vozimbra.json", bytes);

    // The limit sits just below, at or above the size, chosen by the last byte.
    const std::uintmax_t limit = size == 0 ? 0 : size - 1 + data[size - 1] % 3;
    std::string text, error;
    const bool ok = read_avatar_text(file, limit, text, error);
    const bool expected = size <= limit && vz::fw::is_valid_utf8(bytes);
    FUZZ_CHECK(ok == expected);
    if (ok) FUZZ_CHECK(text == bytes);
    else FUZZ_CHECK(!error.empty() && vz::fw::is_valid_utf8(error));

    // The same bytes as the entry a dialog answered: a local path, or a reason fit to show.
    std::string reason;
    const auto path = local_path_of(std::string(bytes), reason);
    if (!path) FUZZ_CHECK(!reason.empty() && vz::fw::is_valid_utf8(reason));
    return 0;
}
