// The manager that hosts get from TSRManager_create: adds graph building
// from an XML setup document. Host thread.
#pragma once

#include "Tessara/BasicManager.h"
#include "Tessara/GraphDescription.h"
#include "Tessara/XMLParse.h"

class StreamManager : public BasicManager {
public:
    explicit StreamManager(unsigned config) : BasicManager(config) {}
    // The graph and the profile thread end while this is still a
    // StreamManager: their threads call its virtual operations.
    ~StreamManager() { teardown(); }
    // Builds one document into the registry; the graph record, or null with
    // the fault in err. Objects made before a failure stay until teardown.
    void* buildFromXML(TSRErr* err, const char* xml) override;
    // Tears the graph down and forgets its description.
    void reset() override {
        BasicManager::reset();
        description_.clear();
    }
    // What the documents built, as JSON (memory tag "GraphText", freed with
    // mem_free); null when memory ran out.
    char* describeGraph() const { return description_.toJSON(); }
    GraphDescription& description() { return description_; }

    // Element handlers (owner: the manager, context: the build's DOC_BUCKET).
    static int parseRoot(IDD_ENV* env, XMLParse& parser, void* context, StreamManager* mgr);
    static int parseSetup(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseSourceDriver(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseSourceFeed(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseSourceTrunk(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseSourceJack(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseFilterDriver(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseFilterService(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseSinkDriver(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseSinkModule(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);
    static int parseSinkService(void* owner, IDD_ENV* env, XML_TAG& tag, XMLParse& parser, void* context);

private:
    GraphDescription description_;
};
