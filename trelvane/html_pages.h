// HTML status pages: main.htm, param.htm, kovmar.htm and one ups_NN.htm per unit, made
// from the site's templates in the program directory's html/ folder by putting the next
// value of the page's list at every "$". Main thread. A page is replaced whole (written
// beside it and renamed), never truncated in place or written through a planted link;
// every text that comes from a unit is HTML-escaped.
#pragma once
#include <cstddef>
#include <cstdint>

struct DeviceRecord;

inline constexpr int HtmlUnitPages = 16;           // pages 0..15: ups_01.htm .. ups_16.htm
inline constexpr int HtmlMainPage = 16;            // main.htm
inline constexpr int HtmlParamPage = 17;           // param.htm
inline constexpr int HtmlOverviewPage = 18;        // kovmar.htm
inline constexpr int HtmlRefreshSeconds = 5;       // pages are refreshed at most this often

// Values of the pages' lists.
inline constexpr int HtmlMainValues = 39;
inline constexpr int HtmlParamValues = 50;
inline constexpr int HtmlUnitValues = 58;

// Colour texts of the lamps and the runtime.
inline constexpr const char* HtmlRed = "FF000F";
inline constexpr const char* HtmlGreen = "00FF00";
inline constexpr const char* HtmlGrey = "808080";
inline constexpr const char* HtmlYellow = "FFFF00";

// Results of UpdateHTMLFile.
inline constexpr int HTML_WRITTEN = 0;
inline constexpr int HTML_NO_TEMPLATE = -1;  // the template cannot be opened: nothing written
inline constexpr int HTML_NOT_WRITTEN = -2;  // the page could not be written: the old one stays

// Bar width in percent, 1..100: (value - base) * 100 / span, truncated.
int HTMLPercValue(int value, int base, int span);

// The values of a page's list (page 0..18; unit pages from `rec`, a consistent copy of
// the unit's record, ignored for the other pages). Each value is terminated and holds
// at most HtmlValueLen characters; returns the count (0 for the overview page).
inline constexpr std::size_t HtmlValueLen = 400;
using HtmlValues = char[HtmlUnitValues][HtmlValueLen + 1];
int HtmlPageValues(int page, const DeviceRecord* rec, HtmlValues& out);

// Writes page 0..18 from its template: HTML_WRITTEN, HTML_NO_TEMPLATE, HTML_NOT_WRITTEN.
// Copies the logo, pointg.gif and undef.htm into the output directory first when missing.
int UpdateHTMLFile(std::uint16_t page);

// Copies `src` to `dst` when nothing exists at `dst` yet (a planted link counts as
// existing and is left alone); the copy appears whole or not at all.
void FileForHtmCopy(const char* src, const char* dst);

// The refresh with the time handed in: 1 when [Network] HTTP is 0, else 0.
int HtmlDataAt(std::int64_t now);

// Names in the start-up report an output directory that is missing, no directory or not
// writable (nothing when [Network] HTTP is 0). A page that cannot be written later is
// logged once in the event log with its path and the system's reason.
void HtmlCheckOutputDir();

// Back to the state before the first refresh (device set-up, tests).
void HtmlReset();
