// Blob downloads against fake nodes on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "client/transfer/testutil.h"
#include "pkg/base/format.h"
#include "pkg/cas/cas.h"

namespace transfer {
namespace {

using devhub::node::Act;
using devhub::node::Answer;
using namespace transfer::testing;

// Gives each test its own directory, nodes, client and random 1 MiB blob. A test starts nodes,
// scripts their answers, downloads to dest and reads back what the nodes logged. An answer given
// with PushBlob is used up by one blob request, after which the node serves the blob as usual; one
// given with SetBlob holds for the requests that follow.
class DownloadTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last: the nodes are started on folders inside it and must be
  // gone before it is.
  TempDir dir;
  // Declared before the client: the client goes first and closes its idle
  // connections, so the nodes stop at once.
  std::vector<std::unique_ptr<devhub::node::Server>> nodes;
  Client client = testClient();
  std::string data = randomBytes(1 << 20);
  std::string hash = cas::HashBytes(data);
  // The "out" folder does not exist at the start. DownloadWatched creates it, but a test that
  // plants a partial file has to create it beforehand.
  std::string dest = dir / "out/blob";

  // n nodes "a", "b", ... each holding the blob.
  std::vector<apitypes::NodeAddr> start(int n) {
    std::vector<apitypes::NodeAddr> addrs;
    for (int i = 0; i < n; ++i) {
      nodes.push_back(startNode(dir / ("node" + std::to_string(i))));
      nodes.back()->AddBlob(data);
      // Node i gets id i + 1 and the letter 'a' + i, the same letter requestOrder uses, so n can
      // be at most 26.
      addrs.push_back(nodes.back()->Addr(i + 1, std::string(1, static_cast<char>('a' + i))));
    }
    return addrs;
  }
  devhub::node::Server& node(int i) { return *nodes[i]; }

  // The blob requests of every node, in the order they arrived, as node letters.
  std::string requestOrder() {
    // Each node logs only its own requests, so the lists are merged by seq, which has to be
    // comparable across nodes: (1, a), (4, a), (2, b) and (3, c) give "abca".
    std::vector<std::pair<int64_t, char>> seen;
    for (size_t i = 0; i < nodes.size(); ++i)
      for (const auto& r : nodes[i]->Requests("GET", "blobs")) seen.push_back({r.seq, static_cast<char>('a' + i)});
    std::sort(seen.begin(), seen.end());
    std::string s;
    for (auto& [seq, c] : seen) s += c;
    return s;
  }
};

TEST_F(DownloadTest, ResumesAtTheNextNodeWithoutFetchingAByteTwice) {
  auto addrs = start(2);
  // Node a breaks off after 300000 of 1048576 bytes, which leaves 748576 for node b.
  node(0).PushBlob(Answer{.act = Act::Cut, .after = 300000});
  std::vector<std::string> served;
  int64_t got = 0;
  Watch w;
  w.Received = [&](int n) {
    EXPECT_GT(n, 0);
    got += n;
  };
  w.Node = [&](const apitypes::NodeAddr& a) { served.push_back(a.Name); };
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g-123", hash,
                                           static_cast<int64_t>(data.size()), dest, w, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readFile(dest), data);
  EXPECT_FALSE(exists(dest + ".tvnpart"));
  EXPECT_EQ(node(0).BytesServed(), 300000);
  EXPECT_EQ(node(1).BytesServed(), static_cast<int64_t>(data.size()) - 300000);
  // Tried counts attempts and Node names the last node that delivered bytes, so a's share of the
  // file shows only in Received and in the Watch callbacks.
  EXPECT_EQ(res.Tried, 2);
  EXPECT_EQ(res.Received, static_cast<int64_t>(data.size()));
  EXPECT_EQ(got, res.Received);
  EXPECT_EQ(res.Node.Name, "b");
  EXPECT_EQ(served, (std::vector<std::string>{"a", "b"}));

  auto first = node(0).Requests("GET", "blobs");
  auto second = node(1).Requests("GET", "blobs");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  for (const auto& r : {first[0], second[0]}) {
    EXPECT_EQ(r.path, "/v1/blobs/" + hash);
    EXPECT_EQ(r.Header("Authorization"), "Bearer g-123");
    EXPECT_EQ(r.Header("User-Agent"), "TavrinDesktop/1.2.3 (linux; amd64)");
  }
  // The first request starts from an empty partial file, and the range headers are added only for
  // an offset above 0.
  EXPECT_FALSE(first[0].Has("Range"));
  EXPECT_FALSE(first[0].Has("If-Range"));
  EXPECT_EQ(second[0].Header("Range"), "bytes=300000-");
  // If-Range makes the range conditional: a node whose copy has another tag answers 200 with the
  // whole blob, and the sink then truncates the file instead of appending to it.
  EXPECT_EQ(second[0].Header("If-Range"), "\"" + hash + "\"");
}

TEST_F(DownloadTest, WrongContentMovesTheNextCycleToTheFollowingNode) {
  auto addrs = start(3);
  // The wrong bytes have the right length, so fetch reports success and only the hash check fails.
  // Cycle 1 ended at position 0 of its order, so the next start is (0 + 0 + 1) % 3 = 1, which is
  // node b.
  node(0).PushBlob(Answer{.act = Act::WrongContent});
  // The two 404 answers carry cycle 2 past b and c, back to a, whose wrong answer is used up by
  // then.
  node(1).PushBlob(Answer{.act = Act::Status, .status = 404});
  node(2).PushBlob(Answer{.act = Act::Status, .status = 404});
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g", hash,
                                           static_cast<int64_t>(data.size()), dest, {}, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(requestOrder(), "abca");  // cycle 2 asks b, c, a
  EXPECT_EQ(readFile(dest), data);
  EXPECT_EQ(res.Node.Name, "a");
  // The rejected copy counts too: Received is what came over the network, not the size of the
  // result.
  EXPECT_EQ(res.Received, 2 * static_cast<int64_t>(data.size()));
}

TEST_F(DownloadTest, AllWrongGivesHashMismatchAfterOneCyclePerNode) {
  auto addrs = start(3);
  // Every cycle succeeds at once at the head of its order and then fails the hash, so start moves
  // 0, 1, 2 and each node is asked once. SetBlob keeps a node wrong however often it is asked.
  for (auto& n : nodes) n->SetBlob(Answer{.act = Act::WrongContent});
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g", hash,
                                           static_cast<int64_t>(data.size()), dest, {}, &res);
  EXPECT_EQ(err, ErrHashMismatch);
  EXPECT_EQ(requestOrder(), "abc");
  EXPECT_EQ(res.Tried, 3);
  EXPECT_FALSE(exists(dest));
  // The partial file is removed after each mismatch; left in place, it would have the full size,
  // and the next call would hash it again without a request.
  EXPECT_FALSE(exists(dest + ".tvnpart"));
}

TEST_F(DownloadTest, RefusedGrantStopsAtOnceAndKeepsThePartialFile) {
  auto addrs = start(3);
  // These 1000 bytes are on disk when node b refuses the grant.
  node(0).PushBlob(Answer{.act = Act::Cut, .after = 1000});
  node(1).PushBlob(Answer{.act = Act::Status, .status = 403, .code = "grant_expired", .message = "срок вышел"});
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "old", hash,
                                           static_cast<int64_t>(data.size()), dest, {}, &res);
  ASSERT_TRUE(base::Is(err, ErrGrantExpired));
  EXPECT_EQ(err.Message(), "пропуск истёк, нужен новый: срок вышел");
  EXPECT_EQ(res.Tried, 2);
  // Node c is not asked: unlike other node errors, a refused grant makes fetch return at once.
  EXPECT_EQ(requestOrder(), "ab");
  EXPECT_EQ(readFile(dest + ".tvnpart"), data.substr(0, 1000));

  // With a new grant the next call resumes from the kept bytes.
  err = client.DownloadWatched(base::Context::Background(), {addrs[2]}, "new", hash,
                               static_cast<int64_t>(data.size()), dest, {}, &res);
  ASSERT_FALSE(err) << err.Message();
  auto r = node(2).Requests("GET", "blobs");
  ASSERT_EQ(r.size(), 1u);
  // The offset is the size of the partial file, whichever node its bytes came from. The running
  // digest covers only bytes written in the current call, so a file resumed this way is read back
  // and hashed whole before it is renamed.
  EXPECT_EQ(r[0].Header("Range"), "bytes=1000-");
  EXPECT_EQ(r[0].Header("Authorization"), "Bearer new");
  EXPECT_EQ(node(2).BytesServed(), static_cast<int64_t>(data.size()) - 1000);
  EXPECT_EQ(readFile(dest), data);
}

// A size no node can hold (the largest the type allows) is a short body at
// every node, never an arithmetic overflow.
TEST_F(DownloadTest, SizeBeyondTheBlobIsAShortBodyEverywhere) {
  // With the size at the top of int64_t, the sink must not compute left + 1 for a piece that fits;
  // it does so only when the piece is larger than left.
  auto addrs = start(1);
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g", hash,
                                           std::numeric_limits<int64_t>::max(), dest, {}, &res);
  ASSERT_TRUE(base::Is(err, ErrNoNode)) << err.Message();
  // One node, two passes: the first stores the 1 MiB there is and counts as short, and the second,
  // resuming after it, fails as well.
  EXPECT_EQ(res.Tried, 2);
  EXPECT_FALSE(exists(dest));
}

TEST_F(DownloadTest, CompletePartialFileIsPlacedWithoutARequest) {
  auto addrs = start(1);
  std::filesystem::create_directories(dir / "out");
  // The file already has the full size, so fetch returns before it contacts a node. No digest was
  // built while writing, so the content is checked by hashing the file from disk.
  writeFile(dest + ".tvnpart", data);
  bool called = false;
  Watch w{[&](int) { called = true; }, [&](const apitypes::NodeAddr&) { called = true; }};
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g", hash,
                                           static_cast<int64_t>(data.size()), dest, w, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Tried, 0);
  EXPECT_EQ(res.Received, 0);
  // Node is set only when an attempt delivered bytes, so it stays empty here.
  EXPECT_TRUE(res.Node.Name.empty());
  EXPECT_FALSE(called);
  EXPECT_TRUE(node(0).Requests().empty());
  EXPECT_EQ(readFile(dest), data);
}

TEST_F(DownloadTest, ZeroSizeBlobIsNeverRequested) {
  auto addrs = start(2);
  // DownloadWatched creates an empty partial file first, so its size equals the blob's 0 at once
  // and fetch has nothing to ask for.
  const std::string empty = cas::HashBytes("");
  Downloaded res;
  ASSERT_FALSE(client.DownloadWatched(base::Context::Background(), addrs, "g", empty, 0, dest, {}, &res));
  EXPECT_TRUE(exists(dest));
  EXPECT_EQ(readFile(dest), "");
  EXPECT_EQ(res.Tried, 0);

  // Named by another hash, every cycle fails without a request.
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g", hash, 0, dir / "out/other", {}, &res);
  // hash belongs to the 1 MiB blob, so the empty file fails the check in both cycles, one per
  // node, and is deleted each time.
  EXPECT_EQ(err, ErrHashMismatch);
  EXPECT_TRUE(node(0).Requests().empty());
  EXPECT_TRUE(node(1).Requests().empty());
}

TEST_F(DownloadTest, StalledBodyIsCutByTheWatchdog) {
  auto addrs = start(2);
  node(0).PushBlob(Answer{.act = Act::Stall, .after = 5000});
  // Hides the fixture's client behind one that gives up on a silent body after 1 s.
  Client client = testClient(nullptr, std::chrono::seconds(1));
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g", hash,
                                           static_cast<int64_t>(data.size()), dest, {}, &res);
  // The watchdog cancels only the context of the single request, not the caller's, so fetch takes
  // this as a failed node and goes on to b rather than returning.
  ASSERT_FALSE(err) << err.Message();
  auto r = node(1).Requests("GET", "blobs");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Header("Range"), "bytes=5000-");
  EXPECT_EQ(readFile(dest), data);
  node(0).Release();
}

TEST_F(DownloadTest, OddAnswersOfASingleNode) {
  // For a failing case, text is compared with all that follows the ErrNoNode prefix, so it must be
  // the exact message of the last attempt.
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    std::string text;  // the end of the failure's text
    bool partial;      // start from a resumable partial file, so that requests carry a range
  } cases[] = {
      {"200 to a range", Answer{.act = Act::IgnoreRange}, true, "", true},
      {"no JSON body", Answer{.act = Act::Status, .status = 404}, false, "узел ответил кодом 404", true},
      {"message", Answer{.act = Act::Status, .status = 500, .code = "oops", .message = "сломался"}, false,
       "узел ответил 500: сломался", true},
      {"416", Answer{.act = Act::Unsatisfiable}, false, "узел ответил 416: узел не может продолжить скачивание",
       true},
      {"redirect", Answer{.act = Act::Redirect, .location = "https://elsewhere.example/"}, false,
       "узел ответил кодом 302", true},
      {"206 without a range", Answer{.act = Act::PartialAlways}, false, "узел ответил кодом 206", false},
      {"overlong", Answer{.act = Act::Overlong}, false, "узел отдал больше, чем размер блоба", true},
  };
  // Directory, node and client are new for each case, so no partial file or scripted answer leaks
  // into the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto n = startNode(d / "node");
    Client client = testClient();
    n->AddBlob(data);
    std::string out = d / "blob";
    // The 4096 bytes are a true prefix of the blob, so a resume from them can succeed. The case
    // "206 without a range" needs an empty start instead, because the sink accepts 206 once the
    // offset is above 0.
    const std::string prefix = c.partial ? data.substr(0, 4096) : "";
    if (c.partial) writeFile(out + ".tvnpart", prefix);
    // SetBlob, not PushBlob: the same answer has to meet both passes, or the second would download
    // the blob normally.
    n->SetBlob(c.answer);
    Downloaded res;
    base::Error err = client.DownloadWatched(base::Context::Background(), {n->Addr(1, "a")}, "g", hash,
                                             static_cast<int64_t>(data.size()), out, {}, &res);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Message();
      // A 200 answer truncates the partial file and starts at offset 0, so the old prefix is not
      // doubled in the result.
      EXPECT_EQ(readFile(out), data);
      continue;
    }
    // Both passes failed at the only node.
    ASSERT_TRUE(base::Is(err, ErrNoNode)) << err.Message();
    EXPECT_EQ(res.Tried, 2);
    EXPECT_EQ(err.Message(), "блоб не удалось получить ни с одного узла: " + c.text);
    EXPECT_FALSE(base::As<NodeError>(err)) << "the last failure is kept as text only";
    EXPECT_EQ(n->Requests("GET", "blobs").size(), 2u);
    // An overlong body makes fetchFrom delete the partial file, so the second pass starts from
    // nothing. The other failures never write to the file: an error body is kept in memory, and
    // 416 is returned before the file is opened.
    if (c.answer.act == Act::Overlong) {
      EXPECT_FALSE(exists(out + ".tvnpart"));
    } else {
      EXPECT_EQ(readFile(out + ".tvnpart"), prefix);
    }
  }
}

TEST_F(DownloadTest, OversizedPartialIsDroppedAndFetchedWhole) {
  auto addrs = start(1);
  std::filesystem::create_directories(dir / "out");
  // Four bytes too many: partSize deletes a file larger than the blob and reports 0, so the
  // request below has no Range. The null result pointer is allowed; the call then counts into a
  // local one.
  writeFile(dest + ".tvnpart", data + "junk");
  ASSERT_FALSE(client.DownloadWatched(base::Context::Background(), addrs, "g", hash,
                                      static_cast<int64_t>(data.size()), dest, {}, nullptr));
  auto r = node(0).Requests("GET", "blobs");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].Has("Range"));
  EXPECT_EQ(readFile(dest), data);
}

// A partial file an earlier call left with a wrong prefix: the resumed
// fetch fails its hash check, and the blob is fetched whole from the next node.
TEST_F(DownloadTest, StalePartialWithAWrongPrefixIsFetchedWholeFromTheNextNode) {
  auto addrs = start(2);
  std::filesystem::create_directories(dir / "out");
  std::string stale = data.substr(0, 4096);
  // XOR with a non-zero value always changes the byte, while the length stays 4096. Nothing at the
  // time of the resume can show the damage, only the hash of the finished file.
  stale[100] ^= 0x5a;
  writeFile(dest + ".tvnpart", stale);
  Downloaded res;
  base::Error err = client.DownloadWatched(base::Context::Background(), addrs, "g", hash,
                                           static_cast<int64_t>(data.size()), dest, {}, &res);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readFile(dest), data);
  EXPECT_EQ(requestOrder(), "ab");
  auto first = node(0).Requests("GET", "blobs");
  auto second = node(1).Requests("GET", "blobs");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].Header("Range"), "bytes=4096-");
  // The mismatch deleted the partial file and moved the start to (0 + 0 + 1) % 2 = 1, so b is
  // asked for the whole blob.
  EXPECT_FALSE(second[0].Has("Range"));
  EXPECT_EQ(node(1).BytesServed(), static_cast<int64_t>(data.size()));
  EXPECT_FALSE(exists(dest + ".tvnpart"));
}

TEST_F(DownloadTest, AddressesAreCheckedAndPrefixesKept) {
  auto addrs = start(1);
  // The first address is plain http to a remote host, which nodeURL refuses before a request is
  // made. The attempt is still counted, hence Tried 2 with one request logged.
  std::vector<apitypes::NodeAddr> list = {
      {7, "plain", "http://node.example.net"},
      {8, "prefixed", node(0).URL() + "/store/"},
  };
  Downloaded res;
  ASSERT_FALSE(client.DownloadWatched(base::Context::Background(), list, "g", hash,
                                      static_cast<int64_t>(data.size()), dest, {}, &res));
  EXPECT_EQ(res.Tried, 2);
  EXPECT_EQ(res.Node.Name, "prefixed");
  auto r = node(0).Requests("GET", "blobs");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, "/store/v1/blobs/" + hash);
}

TEST_F(DownloadTest, EarlyRefusals) {
  Downloaded res;
  // A leftover value, to show that the result is cleared even when the call is refused straight
  // away.
  res.Tried = 9;
  // Both the name and the node list are bad here; the text shows that the name is checked first.
  base::Error err = client.DownloadWatched(base::Context::Background(), {}, "g", "ABC", 1, dest, {}, &res);
  EXPECT_EQ(err.Message(), "блоб назван неверно: \"ABC\", 1 байт");
  EXPECT_EQ(res.Tried, 0);
  err = client.DownloadWatched(base::Context::Background(), {}, "g", hash, 1, dest, {}, &res);
  EXPECT_EQ(err, ErrNoNode);
  // Both refusals come before the folder of dest is created, so they leave nothing on disk.
  EXPECT_FALSE(exists(dir / "out"));
}

// A 64 MiB download whose worker is cancelled midway resumes from the bytes
// on disk in the next call, and the node sends only the rest.
TEST_F(DownloadTest, CancelledLargeDownloadResumesFromDisk) {
  const int64_t size = 64ll << 20;
  nodes.push_back(startNode(dir / "node"));
  auto& n = *nodes.back();
  std::string big = dir / "big";
  {
    std::string chunk = randomBytes(1 << 20, 11);
    FILE* f = std::fopen(big.c_str(), "wb");
    for (int i = 0; i < 64; ++i) {
      // A different first byte in each 1 MiB chunk (for indexes 0 to 63) keeps the chunks
      // distinct, so a resume that is off by whole chunks would change the hash.
      chunk[0] = static_cast<char>(i);
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
  }
  std::string bigHash;
  int64_t bigSize = 0;
  ASSERT_FALSE(cas::HashFile(base::Context::Background(), big, &bigHash, &bigSize));
  ASSERT_EQ(bigSize, size);
  n.AddBlobFile(bigHash, big);

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int64_t got = 0;
  Watch w;
  // Runs inside the sink, before the piece is written. The sink looks at the context only after
  // the write, so the piece that triggers the cancel still reaches the disk, and the file size
  // equals Received below.
  w.Received = [&, cancel = cancel](int k) {
    got += k;
    if (got >= (20ll << 20)) cancel();
  };
  Downloaded res;
  base::Error err = client.DownloadWatched(ctx, {n.Addr(1, "a")}, "g", bigHash, size, dest, w, &res);
  // Once the caller's context has ended, fetch returns the error as it is, without a second pass
  // and without wrapping it in ErrNoNode; hence Tried 1.
  ASSERT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(res.Tried, 1);
  int64_t kept = static_cast<int64_t>(std::filesystem::file_size(dest + ".tvnpart"));
  // The exact size depends on how the body is split into pieces, so only the bounds are checked:
  // at least the 20 MiB that trigger the cancel, and less than the full 64 MiB.
  EXPECT_GE(kept, 20ll << 20);
  EXPECT_LT(kept, size);
  EXPECT_EQ(kept, res.Received);

  ASSERT_FALSE(client.DownloadWatched(base::Context::Background(), {n.Addr(1, "a")}, "g", bigHash, size, dest, {},
                                      &res));
  auto r = n.Requests("GET", "blobs");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Header("Range"), base::Sprintf("bytes=%d-", kept));
  // If exactly 20 MiB were kept, this would be 44 MiB.
  EXPECT_EQ(r[1].served, size - kept);  // only the rest was sent
  std::string sum;
  int64_t count = 0;
  // The result is hashed again from disk, which proves that the two parts join without a gap or an
  // overlap.
  ASSERT_FALSE(cas::HashFile(base::Context::Background(), dest, &sum, &count));
  EXPECT_EQ(sum, bigHash);
}

}  // namespace
}  // namespace transfer
