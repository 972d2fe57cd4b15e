// Writes the seed corpus of the link fuzzer: one input per state, each with the device's valid
// frames for that state (acknowledges, read packets whole and in pieces, identify replies), and a
// few with frames the link must ignore. Run through the `fuzz_corpus` target.
#include "tests/fuzz/LinkFuzzInput.h"

#include <cstdio>
#include <string>

using namespace linkfuzz;

namespace
{
// The identify seeds mostly pass this in the first argument. One seed puts 0x7F there instead,
// which varies that argument against this value.
constexpr uint8_t qvdOut = 2;    // the programmer's output in the fuzzer's port listing
constexpr uint8_t chosen = 0;    // identify reply sources: the link's own input,
// scanned1 has the same value as qvdOut, but the two fill different identify arguments, so neither
// can stand in for the other.
constexpr uint8_t scanned0 = 1;  // the programmer's input during a scan,
constexpr uint8_t scanned1 = 2;  // another input during a scan

// Gives byte i the value seed + 37·i, cut to 8 bits; with seed 1 that starts 1, 38, 75, 112, …,
// and byte 7 wraps to 4 (260 − 256). Since 37 is odd, any 256 bytes in a row hold every value
// once, and each seed gives a different payload.
Bytes pattern(size_t size, uint8_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = (uint8_t) (seed + i * 37);
    return out;
}

// Takes its argument by value, so the caller's bytes stay as they were. Clearing the top bit keeps
// every byte below 0x80, as MIDI System Exclusive data bytes must be, so no byte in the body reads
// as a status byte.
Bytes sevenBit(Bytes bytes)
{
    for (auto& b : bytes)
        b &= 0x7F;
    return bytes;
}
}

int main(int argc, char** argv)
{
    // Exits with 2 for a wrong call and with 1 (at the end) for a failed write, so a build step
    // can tell the two apart.
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    // writeBytes runs before `&& ok` is evaluated, so every file is still tried after one fails;
    // ok stays true only if all writes succeed.
    auto write = [&](const char* name, const Writer& w) {
        ok = fuzzsupport::writeBytes(dir + "/" + name, w.bytes()) && ok;
    };

    // In the not-connected state this sends one frame of each kind: an acknowledge, a final
    // packet, an identify reply from the link's own input and a note-on message. It then lets time
    // pass.
    write("not-connected", Writer(NotConnected, false, false)
                               .ack(0)
                               .packet(true, pattern(20, 1))
                               .identify(qvdOut, 1, true, chosen)
                               .shortMessage(0x90, 0x40, 0x7F)
                               .ticks(3));

    // The reply from the programmer's input comes only after one tick, so the first scan pass ends
    // empty before a device is found.
    write("scan-first-pass-then-found", Writer(ScanFirstPass, true, false)
                                            .ticks(1)
                                            .identify(qvdOut, 1, true, scanned0)
                                            .ticks(1)
                                            .ack(0));
    // Both replies come from the same scanned input. The first has 0 and false where the other
    // seeds give 1 and true. The second has 0x7F in place of qvdOut.
    write("scan-listening-short-reply", Writer(ScanListening, false, false)
                                            .identify(qvdOut, 0, false, scanned0)
                                            .identify(0x7F, 1, true, scanned0)
                                            .ticks(1));
    // Replies come from two different scan inputs, followed by a single tick and then a run of 16.
    write("scan-two-devices", Writer(ScanWithOutputs, true, false)
                                  .identify(qvdOut, 1, true, scanned0)
                                  .identify(qvdOut, 1, true, scanned1)
                                  .ticks(1)
                                  .ticks(16));

    // None of these frames was asked for while idle: an acknowledge, a block, a 100-byte packet
    // that is not final, and an identify reply.
    write("connected-idle-stray-frames", Writer(ConnectedIdle, true, false)
                                             .ack(0)
                                             .block(3, true)
                                             .packet(false, pattern(100, 4))
                                             .identify(qvdOut, 1, true, chosen));

    // After the header fields come five acknowledges, one more than the four blocks the name
    // counts.
    write("driver-download-four-blocks", Writer(DriverDownload, true, false)
                                             .byte(1).u16(128).u16(8).byte(4)
                                             .ack(0).ack(0).ack(0).ack(0)
                                             .ack(0));
    // A shorter header than the four-block download, with 0 in its first byte.
    write("driver-without-sectors", Writer(DriverDownload, false, false).byte(0).byte(3).ack(0));
    // Two operations are started one after the other from idle, and each is answered with its own
    // acknowledge.
    write("driver-file-then-flash-test", Writer(ConnectedIdle, true, false)
                                             .start(OpDriverFile).file(FileMemory)
                                             .ack(0)
                                             .start(OpTestFlash).u16(0)
                                             .ack(0));

    // The same flash test ends three ways: a zero word and two good acknowledges, a nonzero word
    // with acknowledge 4, and acknowledge 2 followed by 16 ticks with no reply.
    write("flash-test-passes", Writer(FlashTest, true, false).u16(0).ack(0).ack(0));
    write("flash-test-fails", Writer(FlashTest, true, false).u16(0x1234).ack(4));
    write("flash-test-device-timeout", Writer(FlashTest, true, false).u16(7).ack(2).ticks(16));

    // The two middle numbers are equal (0x40000), and three acknowledges answer the request.
    write("erase-memory-two-sectors", Writer(Erase, true, false)
                                          .file(FileMemory).number(0).number(0x40000).number(0x40000).number(0)
                                          .ack(0).ack(0).ack(0));
    // Every number is zero, and after one acknowledge the device falls silent for nine ticks.
    write("erase-file-in-words", Writer(Erase, true, true)
                                     .file(FileProgram).number(0).number(0).number(0).number(0)
                                     .ack(0).ticks(9));

    // Unlike the file seeds, this one has no file field and three numbers instead of four. Four
    // acknowledges follow.
    write("program-memory-three-blocks", Writer(ProgramMemory, true, false)
                                             .number(0).number(0x20000).number(10000)
                                             .ack(0).ack(0).ack(0).ack(0));
    write("program-file-three-blocks", Writer(ProgramFile, false, false)
                                           .file(FileProgram).number(0).number(0x10).number(0).number(0)
                                           .ack(0).ack(0).ack(0));
    // No acknowledge ever comes, only nine ticks.
    write("program-file-silent", Writer(ProgramFile, false, false)
                                     .file(FileProgram).number(1).number(0).number(0x8000).number(100)
                                     .ticks(9));

    // The length is 8204, which is two 4096-byte blocks plus 12 bytes.
    write("read-full-speed-with-bad-trailer", Writer(Read, true, false)
                                                  .file(FileProgram).number(0).number(0).number(2 * 4096 + 12)
                                                  .block(5, true, true)
                                                  .block(5, true)
                                                  .block(6, true, false, true)
                                                  .block(7, true));
    {
        Writer w(Read, false, false);
        w.file(FileProgram).number(0).number(0x20000).number(4096 + 100);
        const auto block = pattern(4096, 8);
        // The slices start at 0, 512, …, 3584. Only the last one reaches 4096, so only the eighth
        // packet is marked final. The loop needs a block size that is a multiple of 512, or the
        // last slice would run past the end.
        for (size_t at = 0; at < block.size(); at += 512)
            w.packet(at + 512 >= block.size(), Bytes(block.begin() + (long) at, block.begin() + (long) (at + 512)));
        // This block carries the 100 bytes asked for past the first 4096.
        w.block(9, false);
        write("read-plain-small-packets", w);
    }
    // The final packet holds 3000 bytes, short of the 4096 asked for. After nine ticks a whole
    // block follows.
    write("read-cut-short-then-retry", Writer(Read, true, false)
                                           .file(FileProgram).number(0).number(0).number(4096)
                                           .packet(true, pattern(3000, 10))
                                           .ticks(9)
                                           .block(11, true));
    // One packet of 4200 bytes, not marked final, is more than the 4096 asked for.
    write("read-more-than-a-block", Writer(Read, true, false)
                                        .file(FileProgram).number(0).number(0).number(4096)
                                        .packet(false, pattern(4200, 12))
                                        .ticks(9));
    // The read is started again between its two blocks.
    write("read-words-then-restart", Writer(Read, true, true)
                                         .file(FileProgram).number(0).number(0x8000).number(0x800)
                                         .block(13, true)
                                         .start(OpRestartRead)
                                         .block(14, true));

    write("after-read-stray-packets", Writer(AfterRead, true, false)
                                          .block(15, true)
                                          .packet(true, pattern(30, 16))
                                          .ack(0)
                                          .ticks(16));
    write("aborted-download", Writer(AbortedDownload, false, false).ack(0).block(17, false).ticks(16));
    write("read-gave-up", Writer(ReadGaveUp, true, false).block(18, true).ack(0).ticks(16));

    {
        // The header differs from the last six-byte SysEx below only in its fifth byte. With the
        // 9000-byte body, the frame is 9006 bytes long.
        Bytes longData = { 0x00, 0x6E, 0x3C, 0x7D, 0x01, 0x00 };
        const auto body = sevenBit(pattern(9000, 19));
        longData.insert(longData.end(), body.begin(), body.end());
        // Each frame differs from a valid one in one point: a shorter length, the second and third
        // bytes, the fourth byte, the frame type, the length, or the flag passed as false. The
        // channel messages are a controller change and a one-byte clock padded with zeros.
        write("frames-to-ignore", Writer(Read, true, false)
                                      .file(FileProgram).number(0).number(0).number(4096)
                                      .rawSysEx({ 0x00, 0x6E, 0x3C, 0x7D, 0x00 })
                                      .rawSysEx({ 0x00, 0x20, 0x29, 0x7D, 0x00, 0x00 })
                                      .rawSysEx({ 0x00, 0x6E, 0x3C, 0x7E, 0x00, 0x00 })
                                      .frame(0x02, { 0x00, 0x00, 0x00, 0x00, 0x01 })
                                      .rawSysEx(longData)
                                      .rawSysEx({ 0x00, 0x6E, 0x3C, 0x7D, 0x00, 0x00 }, false)
                                      .shortMessage(0xB0, 7, 100)
                                      .shortMessage(0xF8, 0, 0)
                                      .ticks(9));
    }

    if (! ok)
        std::fprintf(stderr, "could not write the corpus into %s\n", dir.c_str());
    // Succeeds only if every file was written.
    return ok ? 0 : 1;
}
