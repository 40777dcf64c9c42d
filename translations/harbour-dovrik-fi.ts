<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fi_FI">
<context>
    <name>MailService</name>
    <message>
        <source>no connection to the session bus</source>
        <translation>ei yhteyttä istuntoväylään</translation>
    </message>
    <message>
        <source>refused, without a reason given</source>
        <translation>hylätty ilman syytä</translation>
    </message>
</context>
</TS>
