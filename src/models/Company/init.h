// Set-up of the notice strategy group: registers `company_notice` with the mapper. Called once
// at start-up, before the mapper synchronises the tables.
#pragma once

namespace Company {

bool Init();

}  // namespace Company
