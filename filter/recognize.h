// Job language recognition: cheap text tests on the upper-cased first block
// of a job.
#pragma once

#include <array>
#include <cstddef>

namespace recognize {

inline constexpr int text_size = 1024;

// The job language of a first block; 4 is not used.
enum class language {
    unrecognised = 0,
    pcl = 1,
    postscript = 2,
    text = 3,
    embedded = 5,
    pdf = 6,
};

// Every language, each once, for whatever must cover them all (the
// emulator's names, the fuzz target's seeds).
inline constexpr auto languages = std::to_array<language>({
    language::unrecognised,
    language::pcl,
    language::postscript,
    language::text,
    language::embedded,
    language::pdf,
});

// The place of a language in languages. The switch has no default, so that
// a language added to the enumeration and not here is a build warning.
constexpr std::size_t language_index(language code) {
    switch (code) {
    case language::unrecognised:
        return 0;
    case language::pcl:
        return 1;
    case language::postscript:
        return 2;
    case language::text:
        return 3;
    case language::embedded:
        return 4;
    case language::pdf:
        return 5;
    }
    return languages.size();
}

constexpr bool languages_listed_once() {
    for (std::size_t i = 0; i < languages.size(); ++i)
        if (language_index(languages[i]) != i)
            return false;
    return true;
}
static_assert(languages_listed_once(),
              "languages: each language once, at the place language_index gives it");

// Builds the classification text of a first block (upper case, NUL -> 0xED, last byte dropped).
// Returns 0.
int make_uppercase(const char *source, int length, char *destination);
// The job language of a text made by make_uppercase: the first test that says yes.
language recognize(char *text);

// 1 when the embedded command language marker lies within the first 9 bytes.
int iq_contains_embedded(char *text);
// 1 when the text begins with "%PDF-" (also after a leading end-of-job byte, a UTF-8 byte-order
// mark and blank lines, as for PostScript's "%!").
int iq_is_it_pdf(char *text);
// 1 when the text begins with "%!" (also after a leading end-of-job byte, a UTF-8 byte-order mark
// and blank lines), carries the PostScript header, a weight-10 keyword or three keywords.
int iq_is_it_postscript(char *text);
// 1 when the text holds the UEL marker or a PCL keyword followed by a (signed) digit.
int iq_is_it_pcl(char *text);
// 1 when the text holds no ESC byte.
int iq_is_it_ascii(char *text);
// 1 when the UEL marker lies anywhere in the text.
int iq_contains_uel(char *text);
// 1 when the PostScript header lies within the first 49 bytes.
int iq_contains_adobe(char *text);
// 1 when pattern lies wholly within the first bound-1 bytes of text; text is left unchanged.
int iq_contains_string(char *text, const char *pattern, int bound);

} // namespace recognize
