# What `cmake --install` puts where: the tree of the Debian package (make
# deb, debian/rules). A new program is one line in one of the two lists.

set(GR_INSTALLED_PROGRAMS  # built here, into /usr/bin
  gen_rating     # the catalogue's pages (FastCGI)
  rating-site    # statistics, search, catalogue, joining, help (FastCGI)
  counter        # the visit counter (FastCGI)
  rating-members # the member pages: log-in, cabinet, moderation (FastCGI)
  rating-stats   # the statistics reader
  rating-build   # the rating builder
  rating-sites   # the site registry
  rating-status  # the operator's one screen
  rating-dump    # what a home holds
  hitq           # the hit queue's tool
)
set(GR_INSTALLED_SCRIPTS  # shell commands, into /usr/bin
  ${CMAKE_SOURCE_DIR}/publish/rating-publish
  ${CMAKE_SOURCE_DIR}/tools/rating-backup
  ${CMAKE_SOURCE_DIR}/deploy/package/rating-setup
)

install(TARGETS ${GR_INSTALLED_PROGRAMS} RUNTIME DESTINATION bin)
install(PROGRAMS ${GR_INSTALLED_SCRIPTS} DESTINATION bin)

# The sample skin (templates, 404 page, icons), which rating-setup copies
# into a new home, and an empty catalogue tree to start from.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/tools/sample-home/.www/
  DESTINATION share/rating-catalogue/skin)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/package/categories.example
  DESTINATION share/rating-catalogue)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/prometheus/rating-alerts.yml
  DESTINATION share/rating-catalogue/prometheus)

# The units of deploy/systemd with the package's paths (/usr/bin instead of
# /usr/local/bin), written into the build tree at configure time.
set(GR_UNITS counter.service gen_rating.service rating-build.service rating-build.timer
  rating-members.service rating-site.service rating-stats.service)
foreach(unit ${GR_UNITS})
  set(from ${CMAKE_SOURCE_DIR}/deploy/systemd/${unit})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${from})
  file(READ ${from} text)
  string(REPLACE "/usr/local/bin/" "/usr/bin/" text "${text}")
  string(REPLACE "/etc/systemd/system/" "/lib/systemd/system/" text "${text}")
  file(WRITE ${CMAKE_BINARY_DIR}/package/systemd/${unit} "${text}")
  install(FILES ${CMAKE_BINARY_DIR}/package/systemd/${unit} DESTINATION /lib/systemd/system)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/deploy/package/rating.env DESTINATION /etc/rating)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx/rating.conf
  DESTINATION /etc/nginx/sites-available RENAME rating)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx/counter.conf
  DESTINATION /etc/nginx/sites-available RENAME rating-counter)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/logrotate/rating DESTINATION /etc/logrotate.d)

# rating-setup beside the programs of the build tree too, as the tests run it.
configure_file(${CMAKE_SOURCE_DIR}/deploy/package/rating-setup ${CMAKE_BINARY_DIR}/bin/rating-setup
  COPYONLY)
