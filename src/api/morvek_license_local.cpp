// The facade methods whose services work on the host alone, without the
// REST client.
#include "api/morvek_license.h"

#include "foundation/durable/staged_recovery.h"
#include "services/config_service.h"
#include "services/export_service.h"
#include "services/import_service.h"

namespace MorvekSubscription {

std::list<ProductStatus> MorvekLicense::import(const std::string& archivePath)
{
    // Import writes certificates, so work left half done by a killed process is recovered before
    // it starts; exportData has no such step.
    utils::StagedRecovery::recoverLibrary();
    return ImportService().import(archivePath);
}

bool MorvekLicense::exportData(const std::string& path, const std::set<std::string>& productIds)
{
    return ExportService().exportData(path, productIds);
}

std::optional<std::string> MorvekLicense::configGet(const std::string& section, const std::string& key)
{
    // Each config method builds its own ConfigService and the facade holds no configuration state
    // between calls; an empty optional from get passes straight to the caller.
    return ConfigService().get(section, key);
}

bool MorvekLicense::configSet(const std::string& section, const std::string& key, const std::string& value)
{
    return ConfigService().set(section, key, value);
}

std::map<std::pair<std::string, std::string>, std::string> MorvekLicense::configList()
{
    return ConfigService().list();
}

bool MorvekLicense::configSave(std::string* error)
{
    // The error pointer is passed to the service unchanged.
    return ConfigService().save(error);
}

bool MorvekLicense::configValidate(std::map<std::pair<std::string, std::string>, std::string>* errors)
{
    return ConfigService().isValid(errors);
}

} // namespace MorvekSubscription
