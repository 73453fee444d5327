// Handset profiles: the named COA option sets 0..20 that users refer to by "ppProfileId",
// held as stored files of the configuration store (file id = profile id, file name = profile
// name, content = the compact COA text). QAXI task, under the VNI mutex.
#pragma once

namespace Vni {

class Request;

void RequestGetPpProfile(Request& r);
void RequestSetPpProfile(Request& r);

}  // namespace Vni
