#include "store/records.hpp"

namespace vorn::store {

std::string store_settings_json(const StoreSettings& settings) { return core::record::write_json(settings); }
std::string skill_install_result_json(const GitInstallResult& result) { return core::record::write_json(result); }
std::string skill_record_json(const CatalogSkill& skill) { return core::record::write_json(skill); }

}  // namespace vorn::store
