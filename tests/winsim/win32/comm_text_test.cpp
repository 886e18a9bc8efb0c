// Port settings from mode text, as Windows' BuildCommDCB and BuildCommDCBAndTimeouts parse it:
// both forms, both character sets, every member the text does not name left as the caller had
// it (checked with the structures filled with 0x00 and with 0xFF).
#include "wide.h"

#include <gtest/gtest.h>
#include <machine/machine.h>
#include <windows.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>

namespace {

// What the old form's last field does to the flow control (the old form always sets it).
enum class Flow { Keep, None, Xon, Hardware };

struct Case {
    const char *Text;
    bool Ok;
    std::optional<DWORD> Baud = std::nullopt;
    std::optional<BYTE> Parity = std::nullopt, Data = std::nullopt, Stop = std::nullopt;
    Flow FlowControl = Flow::Keep;
    std::optional<bool> Xon = std::nullopt, Cts = std::nullopt, Dsr = std::nullopt,
                        DsrSensitivity = std::nullopt;
    std::optional<DWORD> Dtr = std::nullopt, Rts = std::nullopt;
    std::optional<bool> Timeouts = std::nullopt; // to=on (true) or to=off (false)
};

constexpr DWORD kEn = DTR_CONTROL_ENABLE, kDis = DTR_CONTROL_DISABLE, kHs = DTR_CONTROL_HANDSHAKE;

const Case kCases[] = {
    // The old form: baud[,parity[,data[,stop[,x|p]]]], the classic rates abbreviated.
    {"9600,n,8,1", true, 9600, NOPARITY, 8, ONESTOPBIT, Flow::None},
    {"96,n,8,1", true, 9600, NOPARITY, 8, ONESTOPBIT, Flow::None},
    {"11,e,7,2", true, 110, EVENPARITY, 7, TWOSTOPBITS, Flow::None},
    {"15", true, 150, {}, {}, {}, Flow::None},
    {"30,o", true, 300, ODDPARITY, {}, {}, Flow::None},
    {"60,m,5", true, 600, MARKPARITY, 5, {}, Flow::None},
    {"12,s,6,1.5", true, 1200, SPACEPARITY, 6, ONE5STOPBITS, Flow::None},
    {"24,N,8,1", true, 2400, NOPARITY, 8, ONESTOPBIT, Flow::None},
    {"48,E,7,1,x", true, 4800, EVENPARITY, 7, ONESTOPBIT, Flow::Xon},
    {"19,O,8,2,X", true, 19200, ODDPARITY, 8, TWOSTOPBITS, Flow::Xon},
    {"115200,n,8,1,p", true, 115200, NOPARITY, 8, ONESTOPBIT, Flow::Hardware},
    {"57600,M,8,1,P", true, 57600, MARKPARITY, 8, ONESTOPBIT, Flow::Hardware},
    {"9600,n,8,1.5", true, 9600, NOPARITY, 8, ONE5STOPBITS, Flow::None},
    {"256000", true, 256000, {}, {}, {}, Flow::None},
    // 110 baud brings two stop bits when the text names none, as the mode command does.
    {"110,n,8", true, 110, NOPARITY, 8, TWOSTOPBITS, Flow::None},
    {"11,n,7", true, 110, NOPARITY, 7, TWOSTOPBITS, Flow::None},
    // The port's name before it, and blanks.
    {"COM1:9600,n,8,1", true, 9600, NOPARITY, 8, ONESTOPBIT, Flow::None},
    {"COM1: 9600,n,8,1", true, 9600, NOPARITY, 8, ONESTOPBIT, Flow::None},
    {"com12 2400,e,7,1", true, 2400, EVENPARITY, 7, ONESTOPBIT, Flow::None},
    {"  4800, e, 7, 1, x", true, 4800, EVENPARITY, 7, ONESTOPBIT, Flow::Xon},
    // Malformed old forms.
    {"9600,q,8,1", false},
    {"9600,n,4,1", false},
    {"9600,n,9,1", false},
    {"9600,n,8,3", false},
    {"9600,n,8,1,z", false},
    {"9600,n,8,1,x,1", false},
    {"9600;n;8;1", false},
    {"9600,n,8,1 junk", false},
    {"fast,n,8,1", false},
    {"9600,n,8,1 parity=e", false}, // the two forms do not mix
    {"", false},
    {"COM1:", false},

    // The key form: only the keys named change, keys and values in either case.
    {"baud=9600 parity=n data=8 stop=1", true, 9600, NOPARITY, 8, ONESTOPBIT},
    {"BAUD=1200 PARITY=E DATA=7 STOP=2", true, 1200, EVENPARITY, 7, TWOSTOPBITS},
    {"baud=96 stop=1.5 data=5", true, 9600, {}, 5, ONE5STOPBITS},
    {"baud=0", true, 0},
    {"COM2: baud=19200 parity=o", true, 19200, ODDPARITY},
    {"com3 baud=38400", true, 38400},
    {"parity=M", true, {}, MARKPARITY},
    {"Parity=s Data=6", true, {}, SPACEPARITY, 6},
    {"  baud=2400   data=7  ", true, 2400, {}, 7},
    {.Text = "xon=on", .Ok = true, .Xon = true},
    {.Text = "xon=OFF", .Ok = true, .Xon = false},
    {.Text = "odsr=on octs=off idsr=on",
     .Ok = true,
     .Cts = false,
     .Dsr = true,
     .DsrSensitivity = true},
    {.Text = "dtr=on rts=off", .Ok = true, .Dtr = kEn, .Rts = RTS_CONTROL_DISABLE},
    {.Text = "DTR=HS RTS=HS", .Ok = true, .Dtr = kHs, .Rts = RTS_CONTROL_HANDSHAKE},
    {.Text = "dtr=off rts=tg", .Ok = true, .Dtr = kDis, .Rts = RTS_CONTROL_TOGGLE},
    {.Text = "rts=on", .Ok = true, .Rts = RTS_CONTROL_ENABLE},
    {.Text = "to=on", .Ok = true, .Timeouts = true},
    {.Text = "TO=OFF xon=on", .Ok = true, .Xon = true, .Timeouts = false},
    {"baud=9600 parity=n data=8 stop=1 to=on xon=off odsr=off octs=off dtr=on rts=on idsr=off",
     true, 9600, NOPARITY, 8, ONESTOPBIT, Flow::Keep, false, false, false, false, kEn,
     RTS_CONTROL_ENABLE, true},
    // Malformed key forms.
    {"baud=9600 parity=q", false},
    {"baud=fast", false},
    {"data=4", false},
    {"data=9", false},
    {"stop=3", false},
    {"xon=maybe", false},
    {"to=soon", false},
    {"dtr=tg", false},
    {"rts=yes", false},
    {"speed=9600", false},
    {"baud=9600,parity=n", false},
    {"baud=9600 junk", false},
    {"baud=", false},
    {"=9600", false},
};

// What Windows leaves in the DCB: the fill, with fBinary and what the text names.
DCB Expected(const Case &c, unsigned char fill) {
    DCB d;
    std::memset(&d, fill, sizeof d);
    d.fBinary = TRUE;
    if (c.Baud)
        d.BaudRate = *c.Baud;
    if (c.Parity)
        d.Parity = *c.Parity;
    if (c.Data)
        d.ByteSize = *c.Data;
    if (c.Stop)
        d.StopBits = *c.Stop;
    if (c.FlowControl != Flow::Keep) {
        d.fInX = d.fOutX = c.FlowControl == Flow::Xon;
        d.fOutxCtsFlow = d.fOutxDsrFlow = c.FlowControl == Flow::Hardware;
        d.fDtrControl =
            c.FlowControl == Flow::Hardware ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_ENABLE;
        d.fRtsControl =
            c.FlowControl == Flow::Hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    }
    if (c.Xon)
        d.fInX = d.fOutX = *c.Xon;
    if (c.Cts)
        d.fOutxCtsFlow = *c.Cts;
    if (c.Dsr)
        d.fOutxDsrFlow = *c.Dsr;
    if (c.DsrSensitivity)
        d.fDsrSensitivity = *c.DsrSensitivity;
    if (c.Dtr)
        d.fDtrControl = *c.Dtr;
    if (c.Rts)
        d.fRtsControl = *c.Rts;
    return d;
}

COMMTIMEOUTS ExpectedTimeouts(const Case &c, unsigned char fill) {
    COMMTIMEOUTS t;
    std::memset(&t, fill, sizeof t);
    if (c.Timeouts) // on: writes give up after a minute; off: no time-outs at all
        t = COMMTIMEOUTS{0, 0, 0, 0, *c.Timeouts ? 60000u : 0u};
    return t;
}

std::string Describe(const DCB &d) {
    std::ostringstream s;
    s << "length " << d.DCBlength << " baud " << d.BaudRate << " binary " << d.fBinary
      << " parityCheck " << d.fParity << " cts " << d.fOutxCtsFlow << " dsr " << d.fOutxDsrFlow
      << " dtr " << d.fDtrControl << " dsrSens " << d.fDsrSensitivity << " txCont "
      << d.fTXContinueOnXoff << " outX " << d.fOutX << " inX " << d.fInX << " errChar "
      << d.fErrorChar << " null " << d.fNull << " rts " << d.fRtsControl << " abort "
      << d.fAbortOnError << " dummy " << d.fDummy2 << " res " << d.wReserved << " xonLim "
      << d.XonLim << " xoffLim " << d.XoffLim << " size " << int(d.ByteSize) << " parity "
      << int(d.Parity) << " stop " << int(d.StopBits) << " chars " << int(d.XonChar) << ','
      << int(d.XoffChar) << ',' << int(d.ErrorChar) << ',' << int(d.EofChar) << ','
      << int(d.EvtChar) << " res1 " << d.wReserved1;
    return s.str();
}

std::string Describe(const COMMTIMEOUTS &t) {
    std::ostringstream s;
    s << t.ReadIntervalTimeout << ',' << t.ReadTotalTimeoutMultiplier << ','
      << t.ReadTotalTimeoutConstant << ',' << t.WriteTotalTimeoutMultiplier << ','
      << t.WriteTotalTimeoutConstant;
    return s.str();
}

std::u16string Widen(const char *text) {
    std::u16string wide;
    for (; *text; ++text)
        wide += static_cast<char16_t>(*text);
    return wide;
}

class CommTextTest : public testing::Test {
protected:
    winsim::Machine machine;
};

TEST_F(CommTextTest, BuildCommDcbParsesBothModeFormsAsWindowsDoesLeavingUnnamedMembersAlone) {
    constexpr DWORD kEarlierError = ERROR_GEN_FAILURE;
    static_assert(sizeof kCases / sizeof kCases[0] >= 40);
    for (const Case &c : kCases) {
        std::u16string wide = Widen(c.Text);
        auto wideText = reinterpret_cast<LPCWSTR>(wide.c_str());
        for (unsigned char fill : {0x00, 0xFF}) {
            // BuildCommDCBA, BuildCommDCBW, then the same with time-outs.
            for (int call = 0; call < 4; ++call) {
                std::string what = std::string("\"") + c.Text + "\" fill " + std::to_string(fill) +
                                   " call " + std::to_string(call);
                DCB dcb;
                std::memset(&dcb, fill, sizeof dcb);
                COMMTIMEOUTS timeouts;
                std::memset(&timeouts, fill, sizeof timeouts);
                SetLastError(kEarlierError);
                BOOL ok = call == 0   ? BuildCommDCBA(c.Text, &dcb)
                          : call == 1 ? BuildCommDCBW(wideText, &dcb)
                          : call == 2 ? BuildCommDCBAndTimeoutsA(c.Text, &dcb, &timeouts)
                                      : BuildCommDCBAndTimeoutsW(wideText, &dcb, &timeouts);
                ASSERT_EQ(ok != FALSE, c.Ok) << what;
                if (!c.Ok) {
                    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << what;
                    continue;
                }
                EXPECT_EQ(GetLastError(), kEarlierError) << what;
                DCB expected = Expected(c, fill);
                EXPECT_EQ(std::memcmp(&dcb, &expected, sizeof dcb), 0)
                    << what << "\n got      " << Describe(dcb) << "\n expected "
                    << Describe(expected);
                COMMTIMEOUTS expectedTimeouts =
                    call >= 2 ? ExpectedTimeouts(c, fill) : COMMTIMEOUTS{};
                if (call < 2)
                    std::memset(&expectedTimeouts, fill, sizeof expectedTimeouts);
                EXPECT_EQ(Describe(timeouts), Describe(expectedTimeouts)) << what;
            }
        }
    }
}

} // namespace
