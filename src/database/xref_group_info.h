// XrefGroupInfo: one cross-reference group's settings. Minimal until the profile
// database is built.
#pragma once

class XrefGroupInfo {
 public:
  virtual ~XrefGroupInfo() = default;
};
