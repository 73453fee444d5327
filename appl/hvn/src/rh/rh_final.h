// The collection of final responses: the confirmations a transaction still awaits from the
// sites it asked to delete or change a device or user, one entry per site. The collector
// steers the transaction's finish timer: rh_finish_short when it is made, rh_finish_long
// from its first entry, rh_finish_short again when its last entry is confirmed; that
// timer's expiry ends the transaction whether or not every site answered. RH task only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

class rhClssTrans;

// What is awaited: the confirming answer of each kind is described in rh_final.cpp.
enum class rhCollectType : int32_t { USR_DEL, PP_DEL, PP_LINK, PP_SET };

class rhClssCollectFinalRespEntry {
 public:
  rhClssCollectFinalRespEntry(rhCollectType type, int32_t cvnId, uint32_t globPPN,
                              uint32_t globUID);
  virtual ~rhClssCollectFinalRespEntry();
  rhClssCollectFinalRespEntry(const rhClssCollectFinalRespEntry&) = delete;
  rhClssCollectFinalRespEntry& operator=(const rhClssCollectFinalRespEntry&) = delete;

  // Whether the answer (a site signal, read by its number) confirms this entry.
  bool identify(const void* answer) const;

 private:
  int32_t cvnId_;
  uint32_t globPPN_;
  uint32_t globUID_;
  rhCollectType type_;
};

class rhClssCollectFinalResp {
 public:
  // Arms the transaction's short finish timer. Answers from omittedCvn (0: none) are never
  // compared.
  rhClssCollectFinalResp(rhCollectType type, uint32_t globPPN, uint32_t globUID, rhClssTrans* trans,
                         int32_t omittedCvn);
  virtual ~rhClssCollectFinalResp();
  rhClssCollectFinalResp(const rhClssCollectFinalResp&) = delete;
  rhClssCollectFinalResp& operator=(const rhClssCollectFinalResp&) = delete;

  // The site's confirmation is awaited from now on; the first entry arms the long timer.
  void addEntr(uint32_t cvnId);
  // True when the answer of the site confirmed its entry; the last one arms the short timer.
  bool checkResp(int32_t cvnId, const void* answer);
  // The site will not confirm (it refused the request): it is awaited no longer, and the
  // short timer follows when it was the last.
  void dropEntr(uint32_t cvnId);
  size_t count() const { return entries_.size(); }
  bool awaits(uint32_t cvnId) const { return entries_.count(cvnId) != 0; }
  rhCollectType type() const { return type_; }

 private:
  std::map<uint32_t, std::unique_ptr<rhClssCollectFinalRespEntry>> entries_;
  rhCollectType type_;
  uint32_t globPPN_;
  uint32_t globUID_;
  int32_t omittedCvn_;
  rhClssTrans* trans_;  // the owner
};
