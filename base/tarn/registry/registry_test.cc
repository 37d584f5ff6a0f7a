/*
 * Pins the exact JSON text of a ServiceInstance by marshalling a bare, a full and an empty record,
 * then decodes each text and marshals it again to show that nothing is lost on the way back.
 */
#include "tarn/registry/registry.h"

#include <gtest/gtest.h>

#include "tarn/encoding/json/json.h"

namespace tarn::registry {
namespace {

TEST(ServiceInstanceJson, EmptyFieldsAreLeftOutAndKeysKeepTheirOrder) {
  struct Case {
    const char* name;
    ServiceInstance ins;
    const char* want;
  };
  ServiceInstance full;
  full.ID = "1";
  full.Name = "node";
  full.Kind = "node";
  full.Alias = "battle";
  full.State = "work";
  full.Events = {cluster::Event::Connect, cluster::Event::Disconnect};
  // A route whose fields are all zero keeps its place in the list as {}: omission drops fields
  // inside an element, not the element itself.
  full.Routes = {Route{}, Route{10001, false, false, false}, Route{3, true, true, true}};
  full.Services = {"battlemgrapi-1"};
  full.Endpoint = "drpc://127.0.0.1:3553?is_secure=false";
  full.Weight = 5;
  full.Metadata = {{"k", "<v&>"}};
  ServiceInstance bare;
  bare.ID = "1";
  bare.Name = "mesh";
  const Case cases[] = {
      {"id and name only", bare, R"({"id":"1","name":"mesh"})"},
      {"everything", full,
       R"({"id":"1","name":"node","kind":"node","alias":"battle","state":"work",)"
       R"("events":[1,3],"routes":[{},{"i":10001},{"i":3,"n":true,"s":true,"a":true}],)"
       R"("services":["battlemgrapi-1"],"endpoint":"drpc://127.0.0.1:3553?is_secure=false",)"
       R"("weight":5,"metadata":{"k":"<v&>"}})"},
      {"empty", ServiceInstance{}, "{}"},
  };
  for (const auto& c : cases) {
    auto [json, err] = json::Marshal(c.ins);
    // ASSERT leaves the whole test, so the cases after a failed marshal do not run.
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(json, c.want) << c.name;

    ServiceInstance back;
    ASSERT_FALSE(json::Unmarshal(json, &back)) << c.name;
    auto [again, err2] = json::Marshal(back);
    EXPECT_EQ(again, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarn::registry
