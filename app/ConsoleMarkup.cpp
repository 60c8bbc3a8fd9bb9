// Colour markers ESC [ 32m / 31m / 33m / 34m open a font colour, ESC [ 0m closes it; other text is Latin-1.
#include "app/ConsoleMarkup.h"

#include "app/log/Log.h"

#include <cstring>

namespace {

constexpr char Escape = 0x1B;

struct ColourMarker
{
    const char *code;
    const char *html;
};

constexpr ColourMarker ColourMarkers[] = {
    {"\x1b[32m", "<font color=\"Green\">"},
    {"\x1b[31m", "<font color=\"Red\">"},
    {"\x1b[33m", "<font color=\"Orange\">"},
    {"\x1b[34m", "<font color=\"Blue\">"},
};
constexpr char EndMarker[] = "\x1b[0m";
constexpr char EndColour[] = "</font>";
constexpr int LongestMarker = 5;

enum class Match
{
    None,       // the text does not start with a marker
    Incomplete, // the text ends before it can tell
    Colour,
    End,
};

struct MarkerAt
{
    Match match = Match::None;
    int length = 0;
    const char *html = nullptr; // a colour's opening tag
};

// The colour marker that starts the text.
MarkerAt markerAt(const char *text, int length)
{
    if (length < 1 || text[0] != Escape)
        return {};
    // 1 when the text starts with the whole marker, -1 when it ends inside it, 0 when it differs.
    const auto matches = [&](const char *marker) {
        const int markerLength = int(std::strlen(marker));
        const int compared = qMin(length, markerLength);
        if (std::memcmp(text, marker, size_t(compared)) != 0)
            return 0;
        return compared == markerLength ? 1 : -1;
    };
    bool incomplete = false;
    for (const ColourMarker &colour : ColourMarkers) {
        const int match = matches(colour.code);
        if (match == 1)
            return {Match::Colour, int(std::strlen(colour.code)), colour.html};
        incomplete = incomplete || match == -1;
    }
    const int match = matches(EndMarker);
    if (match == 1)
        return {Match::End, int(std::strlen(EndMarker))};
    return {incomplete || match == -1 ? Match::Incomplete : Match::None};
}

// The board's text is not markup: the characters that HTML would read as such are written as entities.
bool appendEscaped(QString &html, char byte)
{
    switch (byte) {
    case '<':
        html += QLatin1String("&lt;");
        return true;
    case '>':
        html += QLatin1String("&gt;");
        return true;
    case '&':
        html += QLatin1String("&amp;");
        return true;
    case '"':
        html += QLatin1String("&quot;");
        return true;
    default:
        return false;
    }
}

} // namespace

QString consoleTextToHtml(const char *Text, int Length, ConsoleInsertion Insertion)
{
    QString html;
    html.reserve(Length + Length / 4);
    bool colourOpen = false;
    for (int i = 0; i < Length; ++i) {
        const char byte = Text[i];
        const MarkerAt marker = markerAt(Text + i, Length - i);
        if (marker.match == Match::Colour) {
            if (colourOpen)
                html += QLatin1String(EndColour);
            html += QLatin1String(marker.html);
            colourOpen = true;
            i += marker.length - 1;
            continue;
        }
        if (marker.match == Match::End) {
            html += QLatin1String(EndColour);
            colourOpen = false;
            i += marker.length - 1;
            continue;
        }
        // An unknown marker loses only its ESC; the rest is shown as text.
        if (byte == Escape && i + 1 < Length && Text[i + 1] == '[')
            continue;
        if (byte == '\n') {
            if (Insertion == ConsoleInsertion::ContinueLast)
                LogStatus("ZelvanFirmwareLoader::insertDebugText", "NL");
            if (i != Length - 1)
                html += QLatin1String("<br>");
            continue;
        }
        if (byte == '\r' && Insertion == ConsoleInsertion::ContinueLast) {
            LogStatus("ZelvanFirmwareLoader::insertDebugText", "LR");
            continue;
        }
        if (Insertion == ConsoleInsertion::NewParagraph && appendEscaped(html, byte))
            continue;
        html += QChar(uchar(byte));
    }
    return html;
}

int consoleMarkerLength(const char *Text, int Length)
{
    const MarkerAt marker = markerAt(Text, Length);
    return marker.match == Match::Incomplete ? -1 : marker.length;
}

int consoleCutMarkerLength(const char *Text, int Length)
{
    for (int tail = qMin(Length, LongestMarker - 1); tail > 0; --tail) {
        if (markerAt(Text + Length - tail, tail).match == Match::Incomplete)
            return tail;
    }
    return 0;
}
