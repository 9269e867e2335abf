/*
 * Checks TFileStream, the buffered file stream: writes of any size reach the file in order,
 * Position and Size follow the bytes given, an existing file is emptied, and failures raise
 * EOSError naming the file and the system error. A write error may only show when the buffer is
 * flushed, at Close or once enough data is written, and from then on it is raised again.
 */
#include "Reporting/Stream.h"

#include "ReportTestKit.h"

#include <gtest/gtest.h>

class StreamTest : public ::testing::Test {
protected:
  TTempDir Dir;
};

TEST_F(StreamTest, SmallAndLargeWritesArriveInOrder) {
  std::string Path = Dir.File("out");
  std::string Expected;
  {
    TFileStream Stream(Path);
    for (int I = 0; I < 3; ++I) {
      std::string Small = "line " + std::to_string(I) + "\r\n";
      std::string Large(100 * 1024, static_cast<char>('a' + I));
      Stream.Write(Small.data(), Small.size());
      Stream.Write(Large.data(), Large.size());
      Expected += Small + Large;
      EXPECT_EQ(Stream.Position(), static_cast<int64_t>(Expected.size()));
      EXPECT_EQ(Stream.Size(), Stream.Position());
    }
    Stream.Close();
  }
  EXPECT_EQ(ReadFileBytes(Path), Expected);
}

TEST_F(StreamTest, ExistingFileIsEmptied) {
  std::string Path = Dir.File("out");
  WriteFileBytes(Path, "old content");
  TFileStream Stream(Path);
  EXPECT_EQ(Stream.Size(), 0);
  Stream.Write("new", 3);
  Stream.Close();
  EXPECT_EQ(ReadFileBytes(Path), "new");
}

TEST_F(StreamTest, FileThatCannotBeCreatedNamesItself) {
  std::string Path = Dir.File("missing/out");
  EXPECT_EQ(MessageOf<EOSError>([&] { TFileStream Stream(Path); }),
            "Cannot create file \"" + Path + "\". No such file or directory");
}

TEST_F(StreamTest, FullDiskIsReportedAtCloseAndSticks) {
  TFileStream Stream("/dev/full");
  Stream.Write("abc", 3); // buffered, not yet refused
  const std::string Expected = "Cannot write to file \"/dev/full\". No space left on device";
  EXPECT_EQ(MessageOf<EOSError>([&] { Stream.Close(); }), Expected);
  // A second Close and a later Write repeat the same error instead of succeeding.
  EXPECT_EQ(MessageOf<EOSError>([&] { Stream.Close(); }), Expected);
  EXPECT_EQ(MessageOf<EOSError>([&] { Stream.Write("d", 1); }), Expected);
}

TEST_F(StreamTest, FullDiskIsReportedOnceTheBufferFills) {
  TFileStream Stream("/dev/full");
  std::string Block(16 * 1024, 'x');
  // Eight 16 KiB blocks, 128 KiB in all, force some write to reach the device before the loop
  // ends.
  EXPECT_THROW(for (int I = 0; I < 8; ++I) Stream.Write(Block.data(), Block.size()), EOSError);
  EXPECT_THROW(Stream.Flush(), EOSError);
}

TEST_F(StreamTest, DestructorOfAFailedStreamDoesNotThrow) {
  // Leaving scope with unwritten bytes for a full device must not let an exception escape the
  // destructor.
  EXPECT_NO_THROW({
    TFileStream Stream("/dev/full");
    Stream.Write("abc", 3);
  });
}
