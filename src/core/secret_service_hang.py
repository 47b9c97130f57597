#!/usr/bin/python3
# A Secret Service that takes the bus name and never answers a call.
import sys
import time

import dbus

bus = dbus.SessionBus()
bus.request_name("org.freedesktop.secrets")
sys.stdout.write("ready\n")
sys.stdout.flush()
time.sleep(600)
