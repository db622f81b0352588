// A small builder for the Device group's record descriptors: one readable line per field, with
// only what differs from the table conventions spelled out. Internal to the group.
#pragma once

#include <string>
#include <utility>

#include "orm/orm.h"

namespace Device::detail {

template <class R>
class FieldDef {
  public:
    template <class V>
    FieldDef(std::string name, orm::Kind kind, V R::*member) {
        f_.name = std::move(name);
        f_.kind = kind;
        f_.member = member;
    }
    FieldDef& Size(int n) {
        f_.size = n;
        return *this;
    }
    FieldDef& Default(std::string d) {
        f_.def = std::move(d);
        return *this;
    }
    FieldDef& Nullable() {
        f_.nullable = true;
        return *this;
    }
    FieldDef& Indexed() {
        f_.indexed = true;
        return *this;
    }
    // The auto-increment primary key `ID`.
    FieldDef& Id() {
        f_.primary = true;
        f_.auto_increment = true;
        f_.column = "ID";
        return *this;
    }
    FieldDef& Primary() {
        f_.primary = true;
        return *this;
    }
    FieldDef& Column(std::string c) {
        f_.column = std::move(c);
        return *this;
    }
    operator orm::Field<R>() const { return f_; }

  private:
    orm::Field<R> f_{};
};

}  // namespace Device::detail
